// Filling a document's pages to the paper, for print engines that cannot scale to it: documents
// of every structure a print brings (made by make_pdf.py, reshaped by qpdf), measured with
// poppler and checked by qpdf, then the documents that must be refused.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>

#include "printing/paper_fill.hpp"
#include "printing/pdf_document.hpp"
#include "support.hpp"
#include "support/pdf_fixture.hpp"

namespace merivane {
namespace {

namespace fs = std::filesystem;
using test_pdf::assemble;
using testing::run_command;
using testing::shell_quote;

constexpr double kPtPerMm = 72.0 / 25.4;

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

// A page as poppler shows it: its size turned by its rotation, in mm.
struct Shown {
    double width_mm = 0, height_mm = 0;
};

std::vector<Shown> shown_pages(const fs::path& file) {
    auto out = run_command("pdfinfo -f 1 -l 9999 " + shell_quote(file.string())).output;
    std::vector<Shown> pages;
    std::regex size(R"(Page\s+\d+ size:\s+([\d.]+) x ([\d.]+) pts[^\n]*\nPage\s+\d+ rot:\s+(\d+))");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), size); it != std::sregex_iterator();
         ++it) {
        double w = std::stod((*it)[1]) / kPtPerMm, h = std::stod((*it)[2]) / kPtPerMm;
        if (std::stoi((*it)[3]) % 180 != 0) std::swap(w, h);
        pages.push_back({w, h});
    }
    return pages;
}

// qpdf's own reading of the file: nothing wrong with its structure.
void expect_sound(const fs::path& file) {
    auto check = run_command("qpdf --check " + shell_quote(file.string()) + " 2>&1");
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(check.output.find("WARNING"), std::string::npos) << check.output;
}

// The box of the blue pixels of page 1 at 72 dpi, as fractions of the page from its top left.
struct Fraction {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
std::optional<Fraction> blue_box(const fs::path& file) {
    auto ppm = run_command("pdftoppm -r 72 -f 1 -l 1 " + shell_quote(file.string())).output;
    std::istringstream in(ppm);
    std::string magic;
    int width = 0, height = 0, max = 0;
    in >> magic >> width >> height >> max;
    in.get();
    if (magic != "P6" || width <= 0 || height <= 0) return std::nullopt;
    std::string pixels((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int x0 = width, y0 = height, x1 = -1, y1 = -1;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::size_t at = (static_cast<std::size_t>(y) * width + x) * 3;
            if (at + 2 >= pixels.size()) break;
            auto r = static_cast<unsigned char>(pixels[at]),
                 b = static_cast<unsigned char>(pixels[at + 2]);
            if (b > 200 && r < 60) {
                x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x),
                y1 = std::max(y1, y);
            }
        }
    }
    if (x1 < 0) return std::nullopt;
    return Fraction{double(x0) / width, double(y0) / height, double(x1 + 1) / width,
                    double(y1 + 1) / height};
}

class PaperFill : public ::testing::Test {
  protected:
    void SetUp() override {
        m_dir = testing::scratch_root() / "paper-fill";
        fs::create_directories(m_dir);
    }

    // A document from make_pdf.py `args`, then rewritten by qpdf with `qpdf_args` if any, and
    // with `junk` bytes before its header if any.
    fs::path document(const std::string& name, const std::string& args,
                      const std::string& qpdf_args = "", std::size_t junk = 0) {
        fs::path made = m_dir / (name + ".pdf");
        testing::make_pdf(made, "--marks " + args);
        if (!qpdf_args.empty()) {
            fs::path reshaped = m_dir / (name + ".qpdf.pdf");
            auto r = run_command("qpdf " + qpdf_args + " " + shell_quote(made.string()) + " " +
                                 shell_quote(reshaped.string()) + " 2>&1");
            EXPECT_EQ(r.status, 0) << r.output;
            made = reshaped;
        }
        if (junk > 0) {
            fs::path prefixed = m_dir / (name + ".junk.pdf");
            write_file(prefixed, std::string(junk, '#') + "\n" + read_file(made));
            made = prefixed;
        }
        return made;
    }

    // The document filled to `paper`, written beside it.
    std::optional<fs::path> filled(const fs::path& original, const FillPaper& paper,
                                   std::string* error = nullptr) {
        auto out = fill_pages_to_paper(read_file(original), paper);
        if (!out) {
            if (error) *error = out.error().text;
            return std::nullopt;
        }
        fs::path file = original;
        file.replace_extension(".filled.pdf");
        write_file(file, *out);
        return file;
    }

    fs::path m_dir;
};

// Each structure a document may have reads and fills alike: its pages take the paper's size
// and the content scales by the same factor, in the middle of the paper.
TEST_F(PaperFill, EveryStructureOfDocumentFillsThePaper) {
    struct Structure {
        const char* what;
        const char* args;
        const char* qpdf;
        std::size_t junk = 0;
    };
    const Structure structures[] = {
        {"cross-reference table", "", ""},
        {"object streams", "", "--object-streams=generate"},
        {"compressed object streams", "", "--object-streams=generate --compress-streams=y"},
        {"linearized", "", "--linearize"},
        {"box inherited from the page tree", "--inherit", ""},
        {"inherited box in object streams", "--inherit", "--object-streams=generate"},
        {"bytes before the header", "", "", 300},
    };
    // An A6 document (two pages) on A5 paper: the same proportions, scaled by √2.
    for (const auto& s : structures) {
        SCOPED_TRACE(s.what);
        fs::path original =
            document("structure", std::string("--pages 2 --width 298 --height 420 ") + s.args,
                     s.qpdf, s.junk);
        std::string error;
        auto out = filled(original, {148, 210, PaperTurn::as_page}, &error);
        ASSERT_TRUE(out) << error;
        auto pages = shown_pages(*out);
        ASSERT_EQ(pages.size(), 2u);
        for (const auto& page : pages) {
            EXPECT_NEAR(page.width_mm, 148, 1);
            EXPECT_NEAR(page.height_mm, 210, 1);
        }
        auto scale = testing::scale_of_marks(*out, original);
        EXPECT_NEAR(scale.distance, 148 / (298 / kPtPerMm), 0.01);
        EXPECT_NEAR(scale.mark, scale.distance, 0.01);
        // The marks keep their place on the page.
        auto mark = testing::word_box(*out, "ScaleMarkA"),
             mark0 = testing::word_box(original, "ScaleMarkA");
        ASSERT_TRUE(mark && mark0);
        EXPECT_NEAR(mark->x_min / (148 * kPtPerMm), mark0->x_min / 298, 0.005);
        EXPECT_NEAR(mark->y_min / (210 * kPtPerMm), mark0->y_min / 420, 0.005);
        auto text = run_command("pdftotext " + shell_quote(out->string()) + " -").output;
        EXPECT_NE(text.find("merivane test page 2"), std::string::npos) << text;
        expect_sound(*out);
        // A second renderer reads it as well.
        auto mupdf = run_command("mutool draw -q -F txt " + shell_quote(out->string()) + " 2>&1");
        EXPECT_EQ(mupdf.status, 0) << mupdf.output;
        EXPECT_NE(mupdf.output.find("ScaleMarkB"), std::string::npos) << mupdf.output;
    }
}

// The paper's size and turn against the page's: the page covers the paper (the parts beyond it
// cut off, as the print system's own fill does), turned as asked or, when nothing was asked,
// as the page is. Only the crop box's part of a page counts.
TEST_F(PaperFill, PagesCoverThePaperTurnedAsAsked) {
    struct Case {
        const char* what;
        const char* args;
        FillPaper paper;
        double width_mm, height_mm;  // of the page as shown
        double scale;
    };
    const double a4w = 595 / kPtPerMm, a4h = 842 / kPtPerMm;
    const auto as_page = PaperTurn::as_page;
    // clang-format off
    const Case cases[] = {
        {"A4 on A5", "", {148, 210, as_page}, 148, 210, 148 / a4w},
        {"A4 on A4", "", {210, 297, as_page}, 210, 297, 210 / a4w},
        {"A4 on Letter", "", {215.9, 279.4, as_page}, 215.9, 279.4, std::max(215.9 / a4w, 279.4 / a4h)},
        {"A4 on 80 x 200 mm", "", {80, 200, as_page}, 80, 200, std::max(80 / a4w, 200 / a4h)},
        {"landscape page, paper as the page", "--width 842 --height 595", {148, 210, as_page}, 210, 148, 210 / a4h},
        {"landscape page, portrait asked", "--width 842 --height 595", {148, 210, PaperTurn::portrait}, 148, 210, std::max(148 / a4h, 210 / a4w)},
        {"portrait page, landscape asked", "", {210, 148, PaperTurn::landscape}, 210, 148, std::max(210 / a4w, 148 / a4h)},
        {"page turned by /Rotate 90", "--rotate 90", {148, 210, as_page}, 210, 148, 210 / a4h},
        {"inherited /Rotate 270, portrait asked", "--rotate 270 --inherit", {148, 210, PaperTurn::portrait}, 148, 210, std::max(148 / a4h, 210 / a4w)},
        {"crop box is what fills", "--crop 0,0,400,600", {148, 210, as_page}, 148, 210, std::max(148 / (400 / kPtPerMm), 210 / (600 / kPtPerMm))},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path original = document("turn", c.args);
        auto out = filled(original, c.paper);
        ASSERT_TRUE(out);
        auto pages = shown_pages(*out);
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_NEAR(pages[0].width_mm, c.width_mm, 1);
        EXPECT_NEAR(pages[0].height_mm, c.height_mm, 1);
        // The second mark stays on the paper in every case; its length tells the scale.
        auto mark = testing::word_box(*out, "ScaleMarkB"),
             mark0 = testing::word_box(original, "ScaleMarkB");
        ASSERT_TRUE(mark && mark0);
        EXPECT_NEAR(mark->length() / mark0->length(), c.scale, c.scale * 0.01);
        expect_sound(*out);
    }
}

// What a page shows besides its content moves with it: a printable annotation's appearance is
// drawn where the content it belongs to is.
TEST_F(PaperFill, AnnotationsMoveWithTheContent) {
    fs::path original = document("annot", "--annot --width 298 --height 420");
    auto before = blue_box(original);
    ASSERT_TRUE(before) << "the fixture shows no annotation";
    auto out = filled(original, {148, 210, PaperTurn::as_page});
    ASSERT_TRUE(out);
    auto after = blue_box(*out);
    ASSERT_TRUE(after);
    EXPECT_NEAR(after->x0, before->x0, 0.01);
    EXPECT_NEAR(after->y0, before->y0, 0.01);
    EXPECT_NEAR(after->x1, before->x1, 0.01);
    EXPECT_NEAR(after->y1, before->y1, 0.01);
    expect_sound(*out);
}

// A filled document filled again (an update upon an update) reads as the last paper asks, also
// when bytes before the header make every offset count from the header.
TEST_F(PaperFill, AFilledDocumentFillsAgain) {
    struct Case {
        const char* what;
        const char* qpdf;
        std::size_t junk;
    };
    const Case cases[] = {
        {"object streams", "--object-streams=generate", 0},
        {"bytes before the header", "", 700},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path original = document("twice", "--pages 3", c.qpdf, c.junk);
        auto once = filled(original, {148, 210, PaperTurn::as_page});
        ASSERT_TRUE(once);
        fs::path copy = m_dir / "twice-once.pdf";
        fs::copy_file(*once, copy, fs::copy_options::overwrite_existing);
        std::string error;
        auto twice = filled(copy, {80, 200, PaperTurn::as_page}, &error);
        ASSERT_TRUE(twice) << error;
        auto pages = shown_pages(*twice);
        ASSERT_EQ(pages.size(), 3u);
        EXPECT_NEAR(pages[2].width_mm, 80, 1);
        EXPECT_NEAR(pages[2].height_mm, 200, 1);
        auto scale = testing::scale_of_marks(*twice, original);
        EXPECT_NEAR(scale.mark, std::max(80 / (595 / kPtPerMm), 200 / (842 / kPtPerMm)), 0.01);
        expect_sound(*twice);
    }
}

// Cross-reference sections that point elsewhere than the objects are (bytes inserted after the
// document was written, a section lost) are of no use: the objects are found by reading the
// document through, and the copy gets a section of its own that lists them all, which qpdf
// reads without a repair.
TEST_F(PaperFill, ADocumentWithUnusableCrossReferencesFillsFromItsObjects) {
    struct Case {
        const char* what;
        const char* qpdf;
        bool drop_sections;
        std::size_t junk = 0;
    };
    const Case cases[] = {
        {"table, bytes inserted", "", false},
        {"object streams, bytes inserted", "--object-streams=generate", false},
        {"no section at all", "", true},
        {"bytes before the header, bytes inserted", "", false, 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path made = document("damaged", "--pages 2 --width 298 --height 420", c.qpdf, c.junk);
        std::string bytes = read_file(made);
        if (c.drop_sections) {
            bytes.resize(bytes.rfind("xref"));
        } else {
            bytes.insert(bytes.find("%PDF-") + 9, "% a line that moves every object after it\n");
        }
        fs::path damaged = m_dir / "damaged-broken.pdf";
        write_file(damaged, bytes);
        std::string error;
        auto out = filled(damaged, {148, 210, PaperTurn::as_page}, &error);
        ASSERT_TRUE(out) << error;
        auto pages = shown_pages(*out);
        ASSERT_EQ(pages.size(), 2u);
        EXPECT_NEAR(pages[1].width_mm, 148, 1);
        EXPECT_NEAR(pages[1].height_mm, 210, 1);
        EXPECT_NEAR(testing::scale_of_marks(*out, made).distance, 148 / (298 / kPtPerMm), 0.01);
        expect_sound(*out);
    }
}

// A document that cannot be filled faithfully is refused, with the reason, rather than printed
// otherwise than asked.
TEST_F(PaperFill, DocumentsThatCannotBeFilledAreRefusedWithTheReason) {
    const std::string content = test_pdf::stream("");
    struct Case {
        const char* what;
        std::string bytes;
        std::string error;
    };
    fs::path plain = document("refused", "");
    fs::path locked = m_dir / "locked.pdf";
    ASSERT_EQ(run_command("qpdf --encrypt '' owner 256 -- " + shell_quote(plain.string()) + " " +
                          shell_quote(locked.string()))
                  .status,
              0);
    const std::string whole = read_file(plain);
    const Case cases[] = {
        {"encrypted", read_file(locked), "文档已加密，无法缩放到纸张"},
        // Its pages were in the half that is missing.
        {"cut short", whole.substr(0, whole.size() / 2),
         "文档结构无法读取 (a page is not a dictionary)"},
        {"not a PDF", "<html>no</html>", "文档结构无法读取 (not a PDF document)"},
        {"no pages",
         assemble({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>"}),
         "文档没有页面"},
        {"a page tree that loops",
         assemble({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                   "<< /Type /Pages /Kids [2 0 R] /Parent 2 0 R /Count 1 >>"}),
         "文档结构无法读取 (the page tree has a loop)"},
        {"a printable annotation on two pages of different sizes",
         assemble({"<< /Type /Catalog /Pages 2 0 R >>",
                   "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
                   "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 300] /Contents 5 0 R "
                   "/Annots [6 0 R] >>",
                   "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 600] /Contents 5 0 R "
                   "/Annots [6 0 R] >>",
                   content, "<< /Type /Annot /Subtype /Square /F 4 /Rect [10 10 50 50] >>"}),
         "第 1 页和第 2 页共用同一个注释，无法缩放"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto out = fill_pages_to_paper(c.bytes, {148, 210, PaperTurn::as_page});
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().text, c.error);
    }
}

// An annotation that several pages list moves once: on pages placed alike, or when it does not
// print (a link), the document still fills.
TEST_F(PaperFill, AnAnnotationSharedByPagesPlacedAlikeOrNotPrintedFills) {
    const std::string content = test_pdf::stream("");
    struct Case {
        const char* what;
        const char* second_box;
        const char* flags;
    };
    const Case cases[] = {
        {"printable, pages of one size", "[0 0 200 300]", "/F 4"},
        {"a link that does not print, pages of two sizes", "[0 0 400 600]", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string doc = assemble({
            "<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 300] /Contents 5 0 R /Annots [6 0 R] "
            ">>",
            std::string("<< /Type /Page /Parent 2 0 R /MediaBox ") + c.second_box +
                " /Contents 5 0 R /Annots [6 0 R] >>",
            content,
            std::string("<< /Type /Annot /Subtype /Link ") + c.flags + " /Rect [10 10 50 50] >>",
        });
        auto out = fill_pages_to_paper(doc, {148, 210, PaperTurn::as_page});
        ASSERT_TRUE(out) << out.error().text;
        auto again = pdf::Document::load(*out);
        ASSERT_TRUE(again);
        auto pages = again->pages();
        ASSERT_TRUE(pages);
        ASSERT_EQ(pages->size(), 2u);
        for (const auto& page : *pages) {
            const pdf::Object* annots = pdf::find(page.dict, "Annots");
            ASSERT_TRUE(annots && annots->array());
            EXPECT_EQ(annots->array()->size(), 1u);
        }
    }
}

// Odd but readable page structures: contents in an indirect array, several streams, none at
// all, a box given by references, a page without a box, a page listed as another's annotation.
TEST_F(PaperFill, OddPageStructuresFill) {
    const std::string stream = test_pdf::stream("0 0 1 rg 0 0 50 50 re f");
    const std::string doc = assemble({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R 6 0 R] /Count 4 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 300] /Contents 7 0 R >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 300] /Contents [8 0 R 8 0 R] "
        "/Annots [3 0 R] >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 9 0 R 300] >>",
        "<< /Type /Page /Parent 2 0 R /Contents 8 0 R >>",
        "[8 0 R 8 0 R]",
        stream,
        "200",
    });
    fs::path file = m_dir / "odd.pdf";
    write_file(file, doc);
    auto out = filled(file, {148, 210, PaperTurn::portrait});
    ASSERT_TRUE(out);
    auto pages = shown_pages(*out);
    ASSERT_EQ(pages.size(), 4u);
    for (const auto& page : pages) {
        EXPECT_NEAR(page.width_mm, 148, 1);
        EXPECT_NEAR(page.height_mm, 210, 1);
    }
    expect_sound(*out);
}

// The copy a print engine opens: a new file of the owner's only, the original untouched.
TEST_F(PaperFill, TheCopyIsANewPrivateFile) {
    fs::path original = document("copy", "");
    const std::string before = read_file(original);
    auto copy = write_filled_copy(original, m_dir, "copy-fill-", {148, 210, PaperTurn::as_page});
    ASSERT_TRUE(copy) << copy.error().text;
    EXPECT_NE(*copy, original);
    EXPECT_EQ(copy->parent_path(), m_dir);
    EXPECT_EQ(fs::status(*copy).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
    EXPECT_EQ(read_file(original), before);
    auto pages = shown_pages(*copy);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_NEAR(pages[0].width_mm, 148, 1);

    auto missing = write_filled_copy(m_dir / "none.pdf", m_dir, "copy-fill-", {148, 210});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "无法读取文档");
}

}  // namespace
}  // namespace merivane
