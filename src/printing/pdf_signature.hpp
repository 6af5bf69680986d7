#pragma once

// Whether a downloaded document is a PDF: it must carry the signature "%PDF-" within its first
// 1024 bytes, as PDF readers accept it (some servers put a few bytes before it).

#include <cstddef>
#include <string_view>

namespace merivane {

inline constexpr std::size_t kPdfSignatureWindow = 1024;

enum class PdfSignature {
    found,      // the signature lies wholly within the first 1024 bytes
    absent,     // it does not, and no further byte can change that
    undecided,  // fewer than 1024 bytes so far and more may come
};

// `head` is the document's first bytes, all of them when `complete` is true. Pure.
PdfSignature check_pdf_signature(std::string_view head, bool complete);

}  // namespace merivane
