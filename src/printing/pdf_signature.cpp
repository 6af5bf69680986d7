/*
 * Searches the leading window for the marker and stays undecided only while more bytes could still
 * bring it.
 */
#include "printing/pdf_signature.hpp"

namespace merivane {

PdfSignature check_pdf_signature(std::string_view head, bool complete) {
    // A marker starting at offset 1020 would end past the window and doesn't count.
    std::string_view window = head.substr(0, kPdfSignatureWindow);
    if (window.find("%PDF-") != std::string_view::npos) return PdfSignature::found;
    if (complete || head.size() >= kPdfSignatureWindow) return PdfSignature::absent;
    return PdfSignature::undecided;
}

}  // namespace merivane
