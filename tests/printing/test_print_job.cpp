// The print job's pure parts and its replies for requests that end before printing.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <thread>

#include "async.hpp"
#include "platform/folders.hpp"
#include "printing/print_job.hpp"
#include "support.hpp"

namespace merivane {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Sizes come back in millimetres as width and height. Parsing judges only the form of the text:
// zero and negative sizes are accepted here.
TEST(ParsePaperSize, Table) {
    struct Case {
        const char* text;
        // No value means that the text is not a size, which is different from a size of zero.
        std::optional<std::pair<double, double>> expected;
    };
    using P = std::pair<double, double>;
    // Centimetres are multiplied by 10 and inches by 25.4, so 8.5x11in gives 215.9 by 279.4. The
    // separator and the units ignore case, and exponents are read as in "1e2x2E1mm", which is 100
    // by 20. One sign per number is allowed, two are not. What follows the second number is taken
    // as the unit, so the "x9" in "100x150x9" counts as an unknown one.
    const Case cases[] = {
        {"210x297mm", P{210, 297}},
        {"21 x 29.7 cm", P{210, 297}},
        {"8.5x11in", P{215.9, 279.4}},
        {"8.5x11inch", P{215.9, 279.4}},
        {"80 x 200 MM", P{80, 200}},
        {"  80X200  ", P{80, 200}},
        {"\u3000100x150\u3000", P{100, 150}},
        {"100x150x9", P{100, 150}},
        {"1e2x2E1mm", P{100, 20}},
        {"+5x.5", P{5, 0.5}},
        {"0x0", P{0, 0}},
        {"-10x20", P{-10, 20}},
        {"210x297pt", P{210, 297}},  // unknown units count as millimetres
        {"2x3 cm", P{20, 30}},
        {"A4", std::nullopt},
        {"Letter", std::nullopt},
        {"210", std::nullopt},
        {"210x", std::nullopt},
        {"80x", std::nullopt},
        {"x297", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"m", std::nullopt},
        {"mm", std::nullopt},
        {"ax5", std::nullopt},
        {"1,5x2", std::nullopt},
        {"++1x2", std::nullopt},
        {"+-1x2", std::nullopt},
        {"nan(1)x2", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_paper_size(c.text);
        // Asserted so that the expected value is dereferenced below only when both sides have one.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << '"' << c.text << '"';
        if (got) {
            // Compared with a tolerance because multiplying by 25.4 is not exact in binary
            // floating point.
            EXPECT_NEAR(got->first, c.expected->first, 1e-9) << c.text;
            EXPECT_NEAR(got->second, c.expected->second, 1e-9) << c.text;
        }
    }
    // Non-finite sizes are passed on; the print step refuses them.
    auto inf = parse_paper_size("infx5");
    // Kept out of the table because the difference of two infinities is not a number, which
    // EXPECT_NEAR cannot accept.
    ASSERT_TRUE(inf);
    EXPECT_TRUE(std::isinf(inf->first));
}

// Reads the request's options into PrintOptions. As a rule, a member of the wrong JSON type counts
// as absent and does not cause an error, and options that are not an object count as empty.
TEST(BuildPrintOptions, Table) {
    struct Case {
        const char* what;
        const char* options_json;
        // The request's printerName, used only when the options hold no printer as text. An empty
        // string there is still text and wins.
        const char* printer_name;
        PrintOptions expected;
    };
    // Starts from the defaults and sets only the fields a case is about, so comparing whole
    // objects also shows that no other field was touched.
    auto opts = [](auto fill) {
        PrintOptions o;
        fill(o);
        return o;
    };
    // Copies must be a non-negative JSON integer and are cut to 32 bits: 4294967298 is 2^32 + 2
    // and gives 2, while 2^64 - 1 gives 0xFFFFFFFF. The number 2^64 no longer fits 64 bits, so the
    // parser reads it as floating point, and like 2.0 it is ignored.
    const Case cases[] = {
        {"empty object", "{}", "", PrintOptions{}},
        {"not an object acts as empty", "\"landscape\"", "fallback",
         opts([](auto& o) { o.printer = "fallback"; })},
        {"number acts as empty", "7", "", PrintOptions{}},
        {"printerName used without printer", "{}", "Office",
         opts([](auto& o) { o.printer = "Office"; })},
        {"empty printer wins over printerName", R"({"printer":""})", "Office", PrintOptions{}},
        {"printer of another type falls back", R"({"printer":5})", "Office",
         opts([](auto& o) { o.printer = "Office"; })},
        {"printer kept untrimmed here", R"({"printer":"  lab  "})", "",
         opts([](auto& o) { o.printer = "  lab  "; })},
        {"orientation any text", R"({"orientation":" landscape"})", "",
         opts([](auto& o) { o.orientation = " landscape"; })},
        {"orientation of another type", R"({"orientation":true})", "", PrintOptions{}},
        {"copies 2", R"({"copies":2})", "", opts([](auto& o) { o.copies = 2; })},
        {"copies 0", R"({"copies":0})", "", opts([](auto& o) { o.copies = 0; })},
        {"copies low 32 bits", R"({"copies":4294967298})", "", opts([](auto& o) { o.copies = 2; })},
        {"copies 2^64-1", R"({"copies":18446744073709551615})", "",
         opts([](auto& o) { o.copies = 0xFFFFFFFFu; })},
        {"copies 2^64 is not an integer", R"({"copies":18446744073709551616})", "", PrintOptions{}},
        {"copies 2.0", R"({"copies":2.0})", "", PrintOptions{}},
        {"copies 2e0", R"({"copies":2e0})", "", PrintOptions{}},
        {"copies -1", R"({"copies":-1})", "", PrintOptions{}},
        {"copies string", R"({"copies":"2"})", "", PrintOptions{}},
        {"grayscale true", R"({"grayscale":true})", "", opts([](auto& o) { o.grayscale = true; })},
        {"grayscale false", R"({"grayscale":false})", "",
         opts([](auto& o) { o.grayscale = false; })},
        {"grayscale string", R"({"grayscale":"true"})", "", PrintOptions{}},
        {"paper size", R"({"paperSize":"80 x 200 MM"})", "", opts([](auto& o) {
             o.page_width_mm = 80;
             o.page_height_mm = 200;
         })},
        {"well-known paper name", R"({"paperSize":" a4 "})", "", opts([](auto& o) {
             // Well-known names are trimmed, matched without regard to case and turned into a size
             // at once, so media_name stays unset.
             o.page_width_mm = 210;
             o.page_height_mm = 297;
         })},
        {"Letter", R"({"paperSize":"Letter"})", "", opts([](auto& o) {
             // 8.5 by 11 inches at 25.4 mm each.
             o.page_width_mm = 215.9;
             o.page_height_mm = 279.4;
         })},
        {"ISO B5", R"({"paperSize":"B5"})", "", opts([](auto& o) {
             // The ISO size; the Japanese B5 is larger, at 182 by 257 mm.
             o.page_width_mm = 176;
             o.page_height_mm = 250;
         })},
        {"another name: the printer's own media, looked up later",
         R"({"paperSize":"iso_a4_210x297mm"})", "",
         opts([](auto& o) { o.media_name = "iso_a4_210x297mm"; })},
        {"half a size: looked up as a name, the default paper when unknown",
         R"({"paperSize":"80x"})", "", opts([](auto& o) { o.media_name = "80x"; })},
        {"blank paper size", R"({"paperSize":"  "})", "", PrintOptions{}},
        {"paper size of another type", R"({"paperSize":80})", "", PrintOptions{}},
        {"duplex", R"({"duplex":"Long-Edge"})", "",
         opts([](auto& o) { o.duplex = Duplex::long_edge; })},
        {"duplex none", R"({"duplex":"none"})", "", opts([](auto& o) { o.duplex = Duplex::none; })},
        {"duplex of another type", R"({"duplex":true})", "", PrintOptions{}},
        {"page ranges", R"({"pageRanges":" 1-3, 5 ,7-7"})", "", opts([](auto& o) {
             // Blanks around the numbers and commas are dropped, and a single page becomes a range
             // with equal ends, so 5 is stored as {5, 5}.
             o.page_ranges = {{1, 3}, {5, 5}, {7, 7}};
         })},
        {"blank page ranges: every page", R"({"pageRanges":""})", "", PrintOptions{}},
        {"fit", R"({"fit":"shrink"})", "", opts([](auto& o) { o.fit = Fit::shrink; })},
        {"collate", R"({"collate":false})", "", opts([](auto& o) { o.collate = false; })},
        {"collate of another type", R"({"collate":"true"})", "", PrintOptions{}},
        {"tray trimmed", R"({"tray":" Tray 2 "})", "", opts([](auto& o) { o.tray = "Tray 2"; })},
        {"blank tray", R"({"tray":" "})", "", PrintOptions{}},
    };
    for (const auto& c : cases) {
        auto got = build_print_options(json::parse(c.options_json), c.printer_name);
        // On failure the error is the refusal text itself, which is printed along with the case.
        ASSERT_TRUE(got) << c.what << ": " << got.error();
        EXPECT_EQ(*got, c.expected) << c.what;
        // Checked on its own because the expected objects are built from the same defaults: if the
        // default changed, the comparison above would still pass.
        EXPECT_TRUE(got->print_backgrounds) << c.what;
    }
}

// Values that mean nothing are refused, naming the option and what it takes.
TEST(BuildPrintOptions, RefusesValuesThatMeanNothing) {
    // Unlike a value of the wrong type, text that cannot be understood stops the request. The
    // refusal quotes the value as it was sent and lists what is accepted.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"duplex":"both"})", R"(duplex "both" 无法识别，可用: none, long-edge, short-edge)"},
        {R"({"fit":"zoom"})", R"(fit "zoom" 无法识别，可用: none, shrink, fill)"},
        {R"({"pageRanges":"3-1"})",
         R"(pageRanges "3-1" 无法识别，应为递增的页码或页码范围，如 "1-3,5")"},
    };
    for (const auto& [options, refusal] : cases) {
        auto got = build_print_options(json::parse(options), "");
        ASSERT_FALSE(got) << options;
        // The whole text is compared, so a new keyword for duplex or fit also changes the message
        // expected here.
        EXPECT_EQ(got.error(), refusal);
    }
}

// Ranges must be ascending and must not overlap, and pages count from 1. A single bad entry
// rejects the whole text, so no part of a faulty list is used.
TEST(ParsePageRanges, Table) {
    using R = std::vector<PageRange>;
    // The largest page is 2147483647, which is 2^31 - 1; one more is refused and does not wrap
    // around. "1-3,2" fails because page 2 is already covered, and an empty entry as in "1,,2"
    // fails too. Blank text is refused here, while build_print_options takes it to mean every
    // page.
    const std::pair<const char*, std::optional<R>> cases[] = {
        {"1-3,5", R{{1, 3}, {5, 5}}},
        {"2", R{{2, 2}}},
        {" 1 - 2 , 4-9", R{{1, 2}, {4, 9}}},
        {"2147483647", R{{2147483647, 2147483647}}},
        {"2147483648", std::nullopt},
        {"0", std::nullopt},
        {"3-1", std::nullopt},
        {"1-3,2", std::nullopt},  // overlapping
        {"5,1", std::nullopt},    // descending
        {"1,,2", std::nullopt},
        {"1-", std::nullopt},
        {"-3", std::nullopt},
        {"1-2-3", std::nullopt},
        {"a", std::nullopt},
        {"+1", std::nullopt},
        {"1.5", std::nullopt},
        {"", std::nullopt},
        {",", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        // Comparing the optionals directly covers both outcomes: a refusal on one side only is a
        // mismatch.
        EXPECT_EQ(parse_page_ranges(text), expected) << '"' << text << '"';
    }
}

// A request whose reply comes before any download: the reply, and that nothing was created.
TEST(HandlePrintPdf, RepliesBeforeDownload) {
    struct Case {
        const char* what;
        // A request without the member and one holding JSON null get different replies, so the two
        // have to stay distinguishable.
        std::optional<const char*> data;  // JSON text of "data"; absent = no member
        const char* reply;
    };
    // The cases also fix the order of the checks: pdfUrl comes first, then the directory, then the
    // temp name. With both names bad, as in "x/y" and "a:b", the reply is about the directory.
    // Slashes, backslashes, colons, double dots and NUL are refused in names, and the reply
    // repeats the name as sent.
    const Case cases[] = {
        {"no data", std::nullopt, R"({"data":"缺少 printPdf 数据","type":"printError"})"},
        {"null", "null", R"({"data":"缺少 pdfUrl","type":"printError"})"},
        {"string", "\"http://x/a.pdf\"", R"({"data":"缺少 pdfUrl","type":"printError"})"},
        {"array", "[]", R"({"data":"缺少 pdfUrl","type":"printError"})"},
        {"empty object", "{}", R"({"data":"缺少 pdfUrl","type":"printError"})"},
        {"empty pdfUrl", R"({"pdfUrl":""})", R"({"data":"缺少 pdfUrl","type":"printError"})"},
        {"pdfUrl number", R"({"pdfUrl":5})", R"({"data":"缺少 pdfUrl","type":"printError"})"},
        {"directory with backslash",
         R"({"pdfUrl":"http://127.0.0.1:1/a","printerDirectory":"..\\x"})",
         R"({"data":"非法的目录名: ..\\x","type":"directoryCreationError"})"},
        {"directory with slash", R"({"pdfUrl":"http://127.0.0.1:1/a","printerDirectory":"a/b"})",
         R"({"data":"非法的目录名: a/b","type":"directoryCreationError"})"},
        {"directory with colon", R"({"pdfUrl":"http://127.0.0.1:1/a","printerDirectory":"C:x"})",
         R"({"data":"非法的目录名: C:x","type":"directoryCreationError"})"},
        {"directory with dots", R"({"pdfUrl":"http://127.0.0.1:1/a","printerDirectory":"a..b"})",
         R"({"data":"非法的目录名: a..b","type":"directoryCreationError"})"},
        {"temp with slash", R"({"pdfUrl":"http://127.0.0.1:1/a","printerTemp":"../evil"})",
         R"({"data":"非法的目录名: ../evil","type":"directoryCreationError"})"},
        {"temp with NUL", R"({"pdfUrl":"http://127.0.0.1:1/a","printerTemp":"a\u0000b"})",
         R"({"data":"非法的目录名: a\u0000b","type":"directoryCreationError"})"},
        {"directory checked with a bad temp too",
         R"({"pdfUrl":"http://127.0.0.1:1/a","printerDirectory":"x/y","printerTemp":"a:b"})",
         R"({"data":"非法的目录名: x/y","type":"directoryCreationError"})"},
    };
    auto app = testing::make_app();
    for (const auto& c : cases) {
        // A fresh folder for each case, so whatever is found in it afterwards was made by that
        // request.
        auto tmp = testing::make_scratch_dir("replies");
        setenv("TMPDIR", tmp.c_str(), 1);
        std::optional<json> data;
        // The text "null" yields a present value holding JSON null; only a case without text
        // leaves the optional empty.
        if (c.data) data = json::parse(*c.data);
        auto reply = testing::run_task(app, handle_print_pdf(app, data));
        EXPECT_EQ(reply.dump(), c.reply) << c.what;
        // A request that is turned down must leave nothing behind, not even the folder the files
        // would have gone to.
        EXPECT_TRUE(fs::is_empty(tmp)) << c.what << ": something was created";
    }
}

TEST(HandlePrintPdf, FolderCreationFailureGivesOsErrorText) {
    auto app = testing::make_app();
    auto tmp = testing::make_scratch_dir("mkdir");
    // Set before the base folder is looked up, so that the test and the handler arrive at the same
    // place.
    setenv("TMPDIR", tmp.c_str(), 1);
    auto base = platform::print_base_folder(app->config().identifier);
    // The folder must exist by now, because the next step writes a file straight into it. That
    // file has the name of the requested directory, so creating the directory fails.
    ASSERT_TRUE(base) << base.error().text;
    { std::ofstream(*base / "taken") << "a file where the folder should be"; }
    auto reply = testing::run_task(
        app,
        handle_print_pdf(
            app, json::parse(R"({"pdfUrl":"http://127.0.0.1:1/a","printerDirectory":"taken"})")));
    EXPECT_EQ(reply["type"], "directoryCreationError");
    std::string text = reply["data"];
    // Only the ending is fixed, as in "some text (os error 17)", because the wording and the
    // number come from the operating system.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(.+ \(os error \d+\))"))) << text;
}

// Covers the three ways a wait can end: a report arrives, the time runs out, or the last sender
// goes away without reporting.
TEST(OutcomeChannel, ReportTimeoutAndDisconnect) {
    {
        auto [sender, receiver] = make_outcome_channel();
        // The thread is joined before the wait begins, so the report must be kept until the
        // receiver asks for it.
        std::thread([s = sender] { s.send(PrintOutcome{"succeeded", "打印成功"}); }).join();
        auto got = receiver.wait_for(std::chrono::milliseconds(1000));
        // The result is a variant inside a variant: first report, timeout or disconnect, then the
        // kind of report.
        ASSERT_TRUE(std::holds_alternative<PrintReport>(got));
        EXPECT_EQ(std::get<PrintOutcome>(std::get<PrintReport>(got)).status, "succeeded");
    }
    {
        auto [sender, receiver] = make_outcome_channel();
        // The sender is still in scope and has sent nothing, so this has to be a timeout and not a
        // disconnect.
        auto got = receiver.wait_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(std::holds_alternative<OutcomeReceiver::TimedOut>(got));
        // A report after the wait has ended is refused.
        EXPECT_FALSE(sender.send(PrintOutcome{"succeeded", "打印成功"}));
    }
    {
        auto channel = make_outcome_channel();
        auto receiver = std::move(channel.second);
        // The only sender moves into the thread's function and is destroyed with it, unused.
        std::thread([s = std::move(channel.first)] {}).join();
        // The long limit is not meant to be reached: a lost sender must end the wait by itself,
        // and running into the limit would give TimedOut and fail.
        auto got = receiver.wait_for(std::chrono::milliseconds(5000));
        EXPECT_TRUE(std::holds_alternative<OutcomeReceiver::Disconnected>(got));
    }
}

TEST(PrintPdf, InvalidArguments) {
    auto app = testing::make_app();
    // The folder exists but the file is never created, so only the last part of the path is
    // missing.
    auto missing = testing::make_scratch_dir("args") / "gone.pdf";
    struct Case {
        std::string path;
        std::string display;
    };
    // A path made of blanks counts as empty, including the full-width space U+3000. For a missing
    // file the message repeats the path, so the expected text is built from it.
    const Case cases[] = {
        {"", "参数错误: PDF 路径不能为空"},
        {" \t\u3000", "参数错误: PDF 路径不能为空"},
        {missing.string(), "参数错误: PDF 文件不存在: " + missing.string()},
    };
    for (const auto& c : cases) {
        auto result = testing::run_task(app, print_pdf(app, c.path, PrintOptions{}));
        ASSERT_FALSE(result) << c.path;
        EXPECT_EQ(result.error().display(), c.display);
    }
    // display() puts a prefix chosen by the kind before the message. The inner parentheses keep
    // the comma in the braces from splitting the macro's arguments.
    EXPECT_EQ((PrintError{PrintError::Kind::print_engine, "x"}.display()), "CUPS 错误: x");
    EXPECT_EQ((PrintError{PrintError::Kind::timeout, "x"}.display()), "打印超时: x");
}

}  // namespace
}  // namespace merivane
