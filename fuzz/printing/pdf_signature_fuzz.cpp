// Fuzz target for the check that a downloaded document is a PDF, fed the document's bytes as
// they arrive (the input cut at points it chooses itself) and then whole.
//
// It stops (traps) when:
//   - the whole document is judged otherwise than by "%PDF- lies wholly within the first
//     1024 bytes", or left undecided;
//   - a judgement made on the first bytes is not the one the whole document gets;
//   - 1024 bytes or more are left undecided.

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "invariant.hpp"
#include "printing/pdf_signature.hpp"

namespace {

using merivane::PdfSignature;
using merivane::check_pdf_signature;
using merivane::kPdfSignatureWindow;

using fuzz_support::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view document(reinterpret_cast<const char*>(data), size);
    const bool is_pdf = document.substr(0, kPdfSignatureWindow).find("%PDF-") != std::string_view::npos;
    const PdfSignature whole = check_pdf_signature(document, true);
    check(whole == (is_pdf ? PdfSignature::found : PdfSignature::absent),
          "the whole document judged otherwise than by its first 1024 bytes");

    // The document arrives in pieces: every 61st byte ends one, and each byte's value below 8
    // ends one there too, so that the fuzzer chooses cuts near the signature.
    for (std::size_t end = 0; end <= size; ++end) {
        if (end != size && end % 61 != 0 && data[end] >= 8) continue;
        const PdfSignature so_far = check_pdf_signature(document.substr(0, end), false);
        if (so_far != PdfSignature::undecided)
            check(so_far == whole, "a judgement on the first bytes that the whole does not keep");
        if (end >= kPdfSignatureWindow)
            check(so_far != PdfSignature::undecided, "1024 bytes or more left undecided");
    }
    return 0;
}
