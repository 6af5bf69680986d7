// Fuzz target for filling a document's pages to the paper (the PDF reader, its page tree and
// the incremental update written after the document), fed any bytes as the document.
//
// It stops (traps) when a document is filled and:
//   - the result does not start with the document's own bytes, unchanged;
//   - the result does not read, or reads with another number of pages than the document;
//   - the result cannot be filled again (an update upon the update).

#include <cstdint>
#include <string>
#include <string_view>

#include "invariant.hpp"
#include "printing/paper_fill.hpp"
#include "printing/pdf_document.hpp"

namespace {

using fuzz_support::check;
using merivane::FillPaper;
using merivane::PaperTurn;
using merivane::fill_pages_to_paper;
using merivane::pdf::Document;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string document(reinterpret_cast<const char*>(data), size);
    // The last byte chooses how the paper turns, so that every way is tried.
    const PaperTurn turn = size == 0                ? PaperTurn::as_page
                           : data[size - 1] % 3 == 0 ? PaperTurn::as_page
                           : data[size - 1] % 3 == 1 ? PaperTurn::portrait
                                                     : PaperTurn::landscape;
    auto filled = fill_pages_to_paper(document, FillPaper{148, 210, turn});
    if (!filled) return 0;
    check(std::string_view(*filled).substr(0, size) == document,
          "the document's own bytes changed");
    auto before = Document::load(document);
    auto after = Document::load(*filled);
    check(before && after, "a filled document or its original does not read");
    auto pages_before = before->pages();
    auto pages_after = after->pages();
    check(pages_before && pages_after && pages_before->size() == pages_after->size(),
          "the filled document has other pages");
    check(fill_pages_to_paper(*filled, FillPaper{80, 200, PaperTurn::as_page}).has_value(),
          "a filled document does not fill again");
    return 0;
}
