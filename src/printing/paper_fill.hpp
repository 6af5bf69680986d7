#pragma once

// "fit":"fill" for print engines that cannot scale a document to the paper themselves (WebView2
// prints a page at its own size, or shrinks it into the printable area). The document is given
// pages of the paper's size: each page's visible area is scaled, keeping its proportions, until
// it covers the paper, and centred on it (what the print system's "fill" does on Linux: the
// parts that stand out beyond the paper are cut off). The result is the original file with an
// incremental update appended, so that every object of the document stays as it was.

#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "printing/print_service.hpp"

namespace merivane {

enum class PaperTurn {
    as_page,    // each page on the paper turned the way the page is (no orientation asked)
    portrait,   // the paper's shorter side across
    landscape,  // the paper's longer side across
};

struct FillPaper {
    double width_mm = 0;
    double height_mm = 0;
    PaperTurn turn = PaperTurn::as_page;
};

// The paper of a print with `options` on paper of `width_mm` x `height_mm`: turned as its
// orientation asks ("landscape" in any ASCII case, any other text portrait), or as each page is.
FillPaper fill_paper_for(const PrintOptions& options, double width_mm, double height_mm);

// The document `pdf` with every page filled to `paper`. Fails with a text that says why it
// cannot be done (an encrypted or unreadable document, an annotation that several pages
// share), in which case nothing may be printed in its place.
Result<std::string> fill_pages_to_paper(std::string pdf, const FillPaper& paper);

// The same for the file at `source`, written to a new file in `folder` that only its owner may
// read (its name starts with `prefix`); gives that file's path. The caller removes it.
Result<std::filesystem::path> write_filled_copy(const std::filesystem::path& source,
                                                const std::filesystem::path& folder,
                                                std::string_view prefix, const FillPaper& paper);

}  // namespace merivane
