// What a printer can do, and the print options that depend on it: the checks on a small
// fixture, then the private scheduler's cups-pdf queues (capabilities, prints whose paper is
// measured in the output, refusals that print nothing).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "async.hpp"
#include "platform/folders.hpp"
#include "printing/capabilities.hpp"
#include "printing/cups/cups_backend.hpp"
#include "printing/print_job.hpp"
#include "printing/printer_backend.hpp"
#include "support.hpp"

namespace merivane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HttpServer;
using testing::PrivateCupsd;
using testing::scale_of_marks;

// Checks printer capabilities at two levels. The first tests call the JSON, option-fitting and
// cache code directly with the value small_printer() builds, so they need no scheduler. The
// CapabilitiesOfCups tests then query the real backend or send whole print messages through
// print() to the shared private scheduler. That scheduler keeps its outputs and job list from one
// test to the next, so a test that prints counts the outputs first and waits for one more. Paper
// is asked for in millimetres and measured in PDF points, which this constant converts between.
constexpr double kPtPerMm = 72.0 / 25.4;

// A printer with two papers, a custom range, one tray, no duplex and no collation.
PrinterCapabilities small_printer() {
    // Returned by value, so a test can trim its own copy. Members left unset here keep their
    // defaults, which the JSON test pins down: no duplex, no collation, page ranges supported.
    PrinterCapabilities caps;
    caps.printer = "lab";
    caps.media = {{"iso_a4_210x297mm", "A4", 210, 297},
                  {"na_letter_8.5x11in", "US Letter", 215.9, 279.4}};
    // The last two numbers are the largest width and height. A3 at 297 x 420 mm exceeds them
    // either way round, while 80 x 200 mm lies inside.
    caps.custom_size = CustomSizeRange{50, 50, 220, 300};
    caps.trays = {{"tray-1", "Tray 1"}};
    caps.color = true;
    caps.copies_max = 99;
    return caps;
}

TEST(Capabilities, BridgeJsonHasItsMembersInByteOrder) {
    auto caps = small_printer();
    // One paper keeps the expected text short. The comparison is on the dumped text, so it fixes
    // the member order and the number format too: sizes print as 300.0, counts as 99.
    caps.media.resize(1);
    EXPECT_EQ(capabilities_to_bridge_json(caps).dump(),
              R"({"collate":false,"color":true,"copies":{"max":99,"min":1},)"
              R"("customMedia":{"maxHeight":300.0,"maxWidth":220.0,"minHeight":50.0,"minWidth":50.0},)"
              R"("duplex":false,"media":[{"displayName":"A4","height":297.0,)"
              R"("name":"iso_a4_210x297mm","width":210.0}],"name":"lab","pageRanges":true,)"
              R"("trays":[{"displayName":"Tray 1","name":"tray-1"}]})");
    caps.custom_size.reset();
    EXPECT_TRUE(capabilities_to_bridge_json(caps)["customMedia"].is_null());
}

// Each case goes through two steps: build_print_options() reads the JSON, then
// fit_options_to_printer() adjusts those options in place and returns a refusal text, or nothing
// when the printer can do what was asked.
TEST(Capabilities, OptionsFittedToThePrinterOrRefused) {
    struct Case {
        const char* what;
        const char* options;  // printerOptions
        // Empty means that no page size is set after fitting, which leaves the paper to the
        // printer's default.
        std::optional<std::pair<double, double>> size;  // after fitting
        std::optional<std::string> tray;                // after fitting
        const char* refusal;                            // empty: printable
    };
    using P = std::pair<double, double>;
    // Refusals list papers by their readable names, followed by the custom range when the printer
    // has one.
    const char* kMedia = "A4, US Letter；自定义尺寸 50 x 50 mm 至 220 x 300 mm";
    // A named string rather than a temporary, because the case table keeps its c_str() pointer and
    // reads it in the loop below.
    const std::string size_refusal_a3 =
        std::string("paperSize 297 x 420 mm 不受打印机 lab 支持，可用纸张: ") + kMedia;
    // An accepted size stays as it was asked: 297 x 210 is not turned back to the listed 210 x
    // 297, and 215 x 280 is not snapped to 215.9 x 279.4. A paper given by name, in any of the
    // letter cases tried here, becomes the size of that paper.
    const Case cases[] = {
        {"listed paper by well-known name", R"({"paperSize":"A4"})", P{210, 297}, {}, ""},
        {"listed paper turned", R"({"paperSize":"297x210mm"})", P{297, 210}, {}, ""},
        {"within 1 mm of listed paper", R"({"paperSize":"215x280mm"})", P{215, 280}, {}, ""},
        {"inside the custom range", R"({"paperSize":"80x200mm"})", P{80, 200}, {}, ""},
        {"printer's own name", R"({"paperSize":"NA_LETTER_8.5X11IN"})", P{215.9, 279.4}, {}, ""},
        {"printer's readable name", R"({"paperSize":"us letter"})", P{215.9, 279.4}, {}, ""},
        {"unknown name: the default paper", R"({"paperSize":"80x"})", {}, {}, ""},
        {"tray by readable name", R"({"tray":"TRAY 1"})", {}, "tray-1", ""},
        {"duplex none", R"({"duplex":"none"})", {}, {}, ""},
        {"collate false", R"({"collate":false})", {}, {}, ""},
        {"zero size is left to the print step", R"({"paperSize":"0x0"})", P{0, 0}, {}, ""},
        {"paper too large", R"({"paperSize":"A3"})", {}, {}, size_refusal_a3.c_str()},
        {"paper too small", R"({"paperSize":"10x10mm"})", {}, {},
         "paperSize 10 x 10 mm 不受打印机 lab 支持，可用纸张: A4, US Letter；"
         "自定义尺寸 50 x 50 mm 至 220 x 300 mm"},
        {"duplex", R"({"duplex":"short-edge"})", {}, {}, R"(duplex "short-edge" 不受打印机 lab 支持，可用: none)"},
        {"collate", R"({"collate":true})", {}, {}, "collate 不受打印机 lab 支持，可用: false"},
        {"unknown tray", R"({"tray":"Tray 9"})", {}, {},
         R"(tray "Tray 9" 不受打印机 lab 支持，可用纸盒: tray-1 (Tray 1))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto options = build_print_options(json::parse(c.options), "lab");
        // Reading the options has to succeed in every case, including the refused ones, so a
        // refusal can come from the fitting step alone.
        ASSERT_TRUE(options) << options.error();
        auto refusal = fit_options_to_printer(*options, small_printer());
        // No refusal compares as an empty text, so this one check covers printable and refused
        // cases.
        EXPECT_EQ(refusal.value_or(""), c.refusal);
        if (refusal) continue;
        // Even a paper asked for by the printer's own name ends up as a size, with no media name
        // left in the options.
        EXPECT_FALSE(options->media_name);
        // Stops the test before the sizes are dereferenced. Width and height are expected to be
        // set together, so the width stands for both.
        ASSERT_EQ(options->page_width_mm.has_value(), c.size.has_value());
        if (c.size) {
            EXPECT_NEAR(*options->page_width_mm, c.size->first, 1e-9);
            EXPECT_NEAR(*options->page_height_mm, c.size->second, 1e-9);
        }
        EXPECT_EQ(options->tray, c.tray);
    }
    // A printer without a custom range and without trays says so.
    auto caps = small_printer();
    // 80 x 200 mm was accepted above through the custom range. With the range gone it matches
    // neither listed paper, and the refusal loses its range clause.
    caps.custom_size.reset();
    caps.trays.clear();
    auto options = *build_print_options(json::parse(R"({"paperSize":"80x200mm","tray":"x"})"), "");
    EXPECT_EQ(fit_options_to_printer(options, caps).value_or(""),
              "paperSize 80 x 200 mm 不受打印机 lab 支持，可用纸张: A4, US Letter");
    // Paper is reported before the tray, so the size has to be cleared for the tray's refusal to
    // show.
    options.page_width_mm = options.page_height_mm = std::nullopt;
    EXPECT_EQ(fit_options_to_printer(options, caps).value_or(""),
              R"(tray "x" 不受打印机 lab 支持，可用纸盒: 无)");
}

TEST(Capabilities, CacheKeepsAVersionForItsTimeToLive) {
    CapabilitiesCache cache;
    auto caps = small_printer();
    EXPECT_FALSE(cache.find("lab", "1"));
    // An entry is found by printer name and version together; the lookups below change one of them
    // at a time.
    cache.store("lab", "1", caps, std::chrono::minutes(1));
    EXPECT_EQ(cache.find("lab", "1"), caps);
    EXPECT_FALSE(cache.find("lab", "2")) << "another version is not the cached one";
    EXPECT_FALSE(cache.find("other", "1"));
    // A lifetime of zero has run out by the next lookup, so expiry is tested without sleeping.
    cache.store("lab", "2", caps, std::chrono::milliseconds(0));
    EXPECT_FALSE(cache.find("lab", "2")) << "expired";
}

// The MediaBox of a PDF's first page in points (pdfinfo -box).
std::pair<double, double> media_box(const fs::path& file) {
    auto out = testing::run_command("pdfinfo -box -f 1 -l 1 " + testing::shell_quote(file.string()))
                   .output;
    std::smatch m;
    // The four groups are the left, bottom, right and top edges. If pdfinfo fails there is no
    // match, and the zero size makes the caller's paper check fail instead of std::stod throwing.
    if (!std::regex_search(out, m,
                           std::regex(R"(MediaBox:\s+([-\d.]+)\s+([-\d.]+)\s+([-\d.]+)\s+([-\d.]+))")))
        return {0, 0};
    // A box need not start at the origin, hence the differences: [10 20 605 862] is 595 x 842
    // points.
    return {std::stod(m[3]) - std::stod(m[1]), std::stod(m[4]) - std::stod(m[2])};
}

// Googletest builds a new object for each test and runs SetUp() after the constructor, so m_app
// exists before TMPDIR and CUPS_SERVER are set for the test.
class CapabilitiesOfCups : public testing::CupsPrintTest {
  protected:
    CapabilitiesOfCups() : CupsPrintTest("caps") {}
    // Runs the print handler's task and returns its reply message. A success reply does not mean
    // the PDF is already written, so tests wait for the output separately.
    json print(const json& data) { return testing::run_task(m_app, handle_print_pdf(m_app, data)); }

    AppHandle m_app = testing::make_app();
};

TEST_F(CapabilitiesOfCups, OfARealQueue) {
    auto caps = printer_backend()->printer_capabilities(cupsd().default_queue());
    ASSERT_TRUE(caps) << caps.error().display();
    EXPECT_EQ(caps->printer, cupsd().default_queue());
    // Found by name where the PPD's size is the standard one; the PPD's A5 (421 x 595 pt) is
    // a little off A5, so the scheduler names it by its size.
    auto medium = [&](const std::string& name, double width, double height) -> const MediaSize* {
        // A given name is matched by name alone and its size is checked by the caller; an empty
        // name matches by size. The PPD's A5 is about 148.5 x 209.9 mm, within 1 mm of 148 x 210
        // both ways. The returned pointer refers into caps and is valid as long as caps is.
        for (const auto& m : caps->media) {
            if (m.name == name ||
                (name.empty() && std::abs(m.width_mm - width) < 1 && std::abs(m.height_mm - height) < 1))
                return &m;
        }
        return nullptr;
    };
    const struct {
        const char* name;
        const char* readable;
        double width, height;
    } expected[] = {
        {"iso_a4_210x297mm", "A4", 210, 297},
        {"", "", 148, 210},
        {"na_letter_8.5x11in", "Letter", 215.9, 279.4},
        {"na_legal_8.5x14in", "Legal", 215.9, 355.6},
    };
    for (const auto& e : expected) {
        const MediaSize* m = medium(e.name, e.width, e.height);
        ASSERT_TRUE(m) << e.name << " " << e.width << " x " << e.height << " in "
                       << capabilities_to_bridge_json(*caps).dump();
        EXPECT_NEAR(m->width_mm, e.width, 1) << e.name;
        EXPECT_NEAR(m->height_mm, e.height, 1) << e.name;
        // The A5 row has no expected readable name, so for it the next check merely asks that
        // there is one.
        if (*e.readable) EXPECT_EQ(m->display_name, e.readable);
        EXPECT_FALSE(m->display_name.empty()) << m->name;
    }
    // The PPD's custom sizes: 36 to 100000 points.
    ASSERT_TRUE(caps->custom_size);
    // 36 points / 72 * 25.4 = 12.7 mm.
    EXPECT_NEAR(caps->custom_size->min_width_mm, 12.7, 0.1);
    EXPECT_GT(caps->custom_size->max_height_mm, 1000);
    EXPECT_FALSE(caps->duplex);
    EXPECT_TRUE(caps->color);
    EXPECT_GE(caps->copies_max, 99u);
    EXPECT_TRUE(caps->page_ranges);

    // No name: the default destination; the same answer again from the cache.
    auto by_default = printer_backend()->printer_capabilities("  ");
    ASSERT_TRUE(by_default);
    // The whole value is compared, including the printer member, so a blank name has to be
    // resolved to the default queue's real name.
    EXPECT_EQ(*by_default, *caps);

    // A name that is not blank but unknown is an error; it does not fall back to the default
    // queue.
    auto unknown = printer_backend()->printer_capabilities("no_such_printer");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(), "CUPS 错误: 指定打印机不可用、离线或处于错误状态");
}

TEST_F(CapabilitiesOfCups, AChangedQueueIsAskedAgain) {
    // A queue of its own, first with the cups-pdf PPD, then with one that adds duplex.
    const std::string queue = "merivane_caps_change";
    const fs::path ppd = cupsd().dir() / "etc/merivane-pdf.ppd";
    const fs::path duplex_ppd = m_tmp / "duplex.ppd";
    // The options are appended to a copy, which leaves the scheduler's own PPD as it is. The
    // quoted 'EOF' keeps the shell from expanding the PostScript text, and the closing EOF needs a
    // line of its own, hence the newline before it.
    testing::run_command("cp " + testing::shell_quote(ppd.string()) + " " +
                         testing::shell_quote(duplex_ppd.string()) + " && cat >>" +
                         testing::shell_quote(duplex_ppd.string()) + " <<'EOF'\n"
                         "*OpenUI *Duplex/Two-Sided: PickOne\n"
                         "*DefaultDuplex: None\n"
                         "*Duplex None/Off: \"<</Duplex false>>setpagedevice\"\n"
                         "*Duplex DuplexNoTumble/Long Edge: \"<</Duplex true/Tumble false>>setpagedevice\"\n"
                         "*Duplex DuplexTumble/Short Edge: \"<</Duplex true/Tumble true>>setpagedevice\"\n"
                         "*CloseUI: *Duplex\nEOF\n");
    // With -p, lpadmin creates the queue on the first call and modifies the same queue on the
    // second; -E enables it and lets it accept jobs. The /dev/null device discards whatever is
    // sent.
    auto lpadmin = [&](const fs::path& with) {
        return cupsd()
            .cups_command("lpadmin -p " + queue + " -E -v file:///dev/null -P " +
                          testing::shell_quote(with.string()) + " 2>/dev/null")
            .status;
    };
    ASSERT_EQ(lpadmin(ppd), 0);
    auto before = printer_backend()->printer_capabilities(queue);
    ASSERT_TRUE(before) << before.error().display();
    EXPECT_FALSE(before->duplex);
    // The scheduler counts its configuration changes in seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_EQ(lpadmin(duplex_ppd), 0);
    // The queue's name is unchanged, so an answer remembered from the first query would still say
    // there is no duplex.
    auto after = printer_backend()->printer_capabilities(queue);
    // Removed before the next assertion, which leaves the test on failure and would otherwise
    // leave the queue behind for later tests.
    cupsd().cups_command("lpadmin -x " + queue + " 2>/dev/null");
    ASSERT_TRUE(after) << after.error().display();
    EXPECT_TRUE(after->duplex);
}

// Every case is really printed. The loop checks the paper and records the scale under the case's
// name; the scales are judged after the loop, for the cases where they matter.
TEST_F(CapabilitiesOfCups, PrintsOnThePaperAsked) {
    // The documents, as the document server makes them (with the scale marks).
    struct Document {
        const char* query;
        double width_pt, height_pt;
    };
    const Document a4{"?marks=1", 595, 842}, a6{"?marks=1&w=298&h=420", 298, 420};
    auto original = [&](const Document& d) {
        // The file is named after the width, 595.pdf or 298.pdf, and made once per test. Another
        // document needs a different width, or it would be measured against the wrong original.
        fs::path file = m_tmp / (std::to_string(int(d.width_pt)) + ".pdf");
        if (!fs::exists(file)) {
            testing::make_pdf(file, "--label paper --marks --width " + std::to_string(d.width_pt) +
                                        " --height " + std::to_string(d.height_pt));
        }
        return file;
    };
    struct Case {
        const char* what;
        const char* options;
        double width_mm, height_mm;
        const Document& document;
    };
    // The expected paper is upright even for landscape: A5 landscape still gives 148 x 210 mm,
    // because the page is turned on the paper, not the paper itself. The name
    // na_govt-letter_8x10in is in inches, so 8 * 25.4 = 203.2 mm and 10 * 25.4 = 254 mm.
    const Case cases[] = {
        {"A4", R"({"paperSize":"A4"})", 210, 297, a4},
        {"A5 landscape", R"({"paperSize":"a5","orientation":"landscape"})", 148, 210, a4},
        {"A5 portrait", R"({"paperSize":"A5","orientation":"portrait"})", 148, 210, a4},
        {"Letter", R"({"paperSize":"Letter"})", 215.9, 279.4, a4},
        {"Letter landscape", R"({"paperSize":"Letter","orientation":"landscape"})", 215.9, 279.4,
         a4},
        {"80 x 200 mm landscape", R"({"paperSize":"80 x 200 mm","orientation":"Landscape"})", 80,
         200, a4},
        {"the printer's own name", R"({"paperSize":"na_govt-letter_8x10in"})", 203.2, 254, a4},
        {"A4, fit none", R"({"paperSize":"A4","fit":"none"})", 210, 297, a4},
        // An A6 document on A5 paper.
        {"A5, fit none", R"({"paperSize":"A5","fit":"none"})", 148, 210, a6},
        {"A5 landscape, fit none", R"({"paperSize":"A5","orientation":"landscape","fit":"none"})",
         148, 210, a6},
        {"A5, fit shrink", R"({"paperSize":"A5","fit":"shrink"})", 148, 210, a6},
        {"A5, fit fill", R"({"paperSize":"A5","fit":"fill"})", 148, 210, a6},
        // An A4 document on A5 paper.
        {"A4 on A5, fit shrink", R"({"paperSize":"A5","fit":"shrink"})", 148, 210, a4},
        {"duplex none, collated", R"({"paperSize":"A4","duplex":"none","collate":true})", 210, 297,
         a4},
    };
    const std::string queue = cupsd().default_queue();
    // Keyed by the `what` texts above. The checks after the loop look scales up by the same texts,
    // and a misspelt one would silently yield a zero scale.
    std::map<std::string, testing::Scale> scale;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The queue may already hold PDFs from earlier cases and tests, so the new one is
        // recognised by the count going up by one.
        auto before = cupsd().outputs(queue).size();
        json data = {{"pdfUrl", s_server->url(std::string("/pdf/paper") + c.document.query)},
                     {"printerOptions", json::parse(c.options)}};
        EXPECT_EQ(print(data), json::parse(R"({"data":"succeeded: 打印成功","type":"printSuccess"})"));
        auto outputs = cupsd().wait_for_outputs(queue, before + 1);
        // Has to stop the test here, since back() below needs a new PDF; outputs are oldest first,
        // so the last is this case's.
        ASSERT_EQ(outputs.size(), before + 1);
        auto [w, h] = media_box(outputs.back());
        // The tolerance is 1 mm, about 2.8 points. A4's 210 mm is 595.3 points, so a box 595
        // points wide passes.
        EXPECT_NEAR(w, c.width_mm * kPtPerMm, 1 * kPtPerMm);
        EXPECT_NEAR(h, c.height_mm * kPtPerMm, 1 * kPtPerMm);
        scale[c.what] = scale_of_marks(outputs.back(), original(c.document));
    }
    // "fit":"none" prints the content at its own size (100 % within 1 %), whether the page
    // fills the paper, is turned on it or is smaller than it.
    for (const char* what : {"A4, fit none", "A5, fit none", "A5 landscape, fit none"}) {
        SCOPED_TRACE(what);
        EXPECT_NEAR(scale[what].distance, 1.0, 0.01);
        EXPECT_NEAR(scale[what].mark, 1.0, 0.01);
    }
    // A small page on larger paper keeps its scale unless filled; a large page is shrunk.
    EXPECT_NEAR(scale["A5, fit shrink"].distance, 1.0, 0.01);
    // Filling A5 with an A6 page scales it by about 419.5 / 298 = 1.41, well clear of this bound.
    EXPECT_GT(scale["A5, fit fill"].distance, 1.2);
    // A4 fitted to A5 comes to about 419.5 / 595 = 0.71.
    EXPECT_LT(scale["A4 on A5, fit shrink"].distance, 0.85);
    // The mark's length and the distance between the marks shrink alike, so the content is scaled
    // as a whole, not just moved closer together.
    EXPECT_NEAR(scale["A4 on A5, fit shrink"].mark, scale["A4 on A5, fit shrink"].distance, 0.01);
}

TEST_F(CapabilitiesOfCups, PageRangesPrintOnlyThosePages) {
    const std::string queue = cupsd().default_queue();
    auto before = cupsd().outputs(queue).size();
    json data = {{"pdfUrl", s_server->url("/pdf/ranges?pages=5")},
                 {"printerOptions", {{"pageRanges", "2-3,5"}}}};
    EXPECT_EQ(print(data)["type"], "printSuccess");
    auto outputs = cupsd().wait_for_outputs(queue, before + 1);
    ASSERT_EQ(outputs.size(), before + 1);
    auto facts = testing::inspect_pdf(outputs.back());
    // "2-3,5" selects pages 2, 3 and 5 of the five.
    EXPECT_EQ(facts.pages, 3);
    EXPECT_NE(facts.text.find("ranges page 2"), std::string::npos);
    // Page 4 lies in the gap between the two ranges, so it would show up if they were merged into
    // 2-5.
    EXPECT_EQ(facts.text.find("ranges page 4"), std::string::npos);
}

TEST_F(CapabilitiesOfCups, UnsupportedOptionsAreRefusedAndNothingPrints) {
    const std::string queue = cupsd().default_queue();
    const std::string prefix = "参数错误: ";
    struct Case {
        const char* what;
        json options;
        // Just the start is compared because the papers and trays listed after it come from the
        // queue's PPD.
        std::string starts;  // the refusal's text starts so
    };
    const Case cases[] = {
        {"paper below the queue's smallest size", {{"paperSize", "5x5mm"}},
         prefix + "paperSize 5 x 5 mm 不受打印机 " + queue + " 支持，可用纸张: "},
        {"duplex", {{"duplex", "long-edge"}},
         prefix + "duplex \"long-edge\" 不受打印机 " + queue + " 支持，可用: none"},
        {"tray", {{"tray", "tray-2"}},
         prefix + "tray \"tray-2\" 不受打印机 " + queue + " 支持，可用纸盒: "},
        {"malformed page ranges", {{"pageRanges", "5-1"}}, prefix + "pageRanges \"5-1\" 无法识别"},
    };
    auto before = cupsd().outputs(queue).size();
    // With -W all the list includes finished jobs, so even a job that was queued and completed
    // quickly would change this text.
    auto jobs = cupsd().cups_command("lpstat -W all -o " + queue).output;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The folder name is used by this test's refused prints, so its absence afterwards shows
        // that none of them got as far as storing a download.
        json data = {{"pdfUrl", s_server->url("/pdf/refused")},
                     {"printerDirectory", "refused"},
                     {"printerOptions", c.options}};
        auto reply = print(data);
        EXPECT_EQ(reply["type"], "printError");
        EXPECT_TRUE(reply["data"].get<std::string>().starts_with(c.starts)) << reply.dump();
    }
    // An unknown printer with such an option: unavailable, as a plain print to it is.
    EXPECT_EQ(print({{"pdfUrl", s_server->url("/pdf/refused")},
                     {"printerOptions", {{"printer", "no_such_printer"}, {"duplex", "long-edge"}}}}),
              json::parse(R"({"data":"CUPS 错误: 指定打印机不可用、离线或处于错误状态","type":"printError"})"));
    // Nothing was downloaded, queued or printed.
    auto base = platform::print_base_folder(m_app->config().identifier);
    ASSERT_TRUE(base);
    EXPECT_FALSE(fs::exists(*base / "refused"));
    // Printing goes on after the reply, so a job queued by mistake gets half a second to produce
    // its output before the counts are compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(cupsd().outputs(queue).size(), before);
    EXPECT_EQ(cupsd().cups_command("lpstat -W all -o " + queue).output, jobs);
}

}  // namespace
}  // namespace merivane
