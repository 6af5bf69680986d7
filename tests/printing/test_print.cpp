// Whole print jobs against the private scheduler: what comes out of the cups-pdf queues.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "async.hpp"
#include "platform/folders.hpp"
#include "printing/print_job.hpp"
#include "printing/printer_backend.hpp"
#include "support.hpp"

namespace merivane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HttpServer;
using testing::PrivateCupsd;

// Replies are compared as parsed JSON values, so member order and spacing do not count, but the
// Chinese text must match exactly.
const json kSuccess = json::parse(R"({"data":"succeeded: 打印成功","type":"printSuccess"})");
// One reply stands for an unknown name, a stopped queue, a queue refusing jobs and a device known
// to be unreachable, so a failed comparison needs a message of its own to tell which case it was.
const json kUnavailable = json::parse(
    R"({"data":"CUPS 错误: 指定打印机不可用、离线或处于错误状态","type":"printError"})");

// Fixture for tests that send a request through the print handler and then look at the result from
// the scheduler's side: output files, job records and command-line listings. The queues are shared
// between the cases of a test, so outputs are counted relative to an earlier count, not from zero.
class PrintToCups : public testing::CupsPrintTest {
  protected:
    PrintToCups() : CupsPrintTest("print") {}

    std::string default_queue() { return cupsd().default_queue(); }
    // Gives the first queue that is not the default, or an empty string when there is no other.
    // Tests that name this queue therefore need a scheduler with at least two.
    std::string other_queue() {
        for (const auto& q : cupsd().queues())
            if (q != default_queue()) return q;
        return {};
    }

    // Blocks until the handler has produced its reply, so consecutive calls never overlap. Tests
    // that need overlapping jobs use print_together instead.
    json print(const json& data) { return testing::run_task(m_app, handle_print_pdf(m_app, data)); }

    // Prints and returns the queue's new output.
    fs::path print_one(const json& data, const std::string& queue) {
        // Outputs of earlier prints are still in the folder, so the new one is recognised only by
        // the count going up from here.
        auto before = cupsd().outputs(queue).size();
        auto reply = print(data);
        EXPECT_EQ(reply, kSuccess) << data.dump();
        // The success reply alone does not prove that the output has been written, hence the wait
        // for one more file than before.
        auto outputs = cupsd().wait_for_outputs(queue, before + 1);
        // A surplus fails just like a missing file, which catches a job printed twice. ADD_FAILURE
        // is used because the ASSERT macros cannot return from a function with a result; callers
        // get an empty path and check for it.
        if (outputs.size() != before + 1) {
            ADD_FAILURE() << "expected one new output in " << queue;
            return {};
        }
        // Taking the last entry as the new one relies on outputs being listed oldest first.
        return outputs.back();
    }

    AppHandle m_app = testing::make_app();
};

// Sends each set of options through download and printing, then measures the PDF that the queue
// produced. Landscape turns the text and leaves the sheet alone: both 80x200 mm cases expect the
// same width and height and differ in text direction.
TEST_F(PrintToCups, OptionsReachTheOutput) {
    struct Case {
        const char* what;
        const char* options;
        // Sizes are in points, 72 to the inch: 80 mm / 25.4 * 72 = 226.8 and 200 mm / 25.4 * 72 =
        // 566.9.
        double width_pt, height_pt;
        bool vertical_text;
        bool colour;
        // Pages times copies for a one-page document. The copies value 4294967298 is 2^32 + 2, so
        // its low 32 bits leave 2.
        int impressions;
    };
    const Case cases[] = {
        {"80x200 mm, portrait, colour",
         R"({"paperSize":"80x200mm","orientation":"portrait","grayscale":false})", 226.8, 566.9,
         false, true, 1},
        {"80x200 mm, landscape, grayscale",
         R"({"paperSize":"80 x 200 MM","orientation":"LANDSCAPE","grayscale":true})", 226.8, 566.9,
         true, false, 1},
        {"A4 in cm, 2 copies from the low 32 bits",
         R"({"paperSize":"21x29.7cm","copies":4294967298})", 595.3, 841.9, false, true, 2},
        {"no paper size: the queue's default (A4)", R"({})", 595.3, 841.9, false, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The last part of the address becomes the label printed in the document, which is why the
        // text is later searched for "options page 1".
        json data = {{"pdfUrl", s_server->url(std::string("/pdf/") + "options")},
                     {"printerOptions", json::parse(c.options)}};
        auto output = print_one(data, default_queue());
        // Stops the test here, since there is no file to inspect when print_one has failed.
        ASSERT_FALSE(output.empty());
        auto facts = testing::inspect_pdf(output);
        // One point of tolerance, about 0.35 mm, absorbs the rounding between millimetres and
        // points.
        EXPECT_NEAR(facts.width_pt, c.width_pt, 1.0);
        EXPECT_NEAR(facts.height_pt, c.height_pt, 1.0);
        EXPECT_EQ(facts.text_vertical, c.vertical_text);
        EXPECT_EQ(facts.has_colour, c.colour);
        EXPECT_NE(facts.text.find("options page 1"), std::string::npos) << facts.text;
        // Copies do not show in the page facts above, so they are read from the scheduler's count
        // for the job that made this file.
        EXPECT_EQ(cupsd().impressions(PrivateCupsd::job_id_of(output)), c.impressions);
    }
}

// Checks which queue a request ends on. print_one watches only the expected queue, so a job sent
// to the wrong one shows up as a missing output.
TEST_F(PrintToCups, DestinationChoice) {
    struct Case {
        const char* what;
        json data;
        std::string queue;
    };
    const std::string url = s_server->url("/pdf/dest");
    // The printer option beats printerName as soon as it is present, even when empty, and a blank
    // value then means the default destination. Trimming covers the full-width space U+3000 as
    // well as ASCII blanks and tabs.
    const Case cases[] = {
        {"no printer: the default destination", {{"pdfUrl", url}}, default_queue()},
        {"printerName without printer",
         {{"pdfUrl", url}, {"printerName", other_queue()}},
         other_queue()},
        {"printer trimmed",
         {{"pdfUrl", url}, {"printerOptions", {{"printer", " \u3000" + other_queue() + "\t"}}}},
         other_queue()},
        {"blank printer: the default destination",
         {{"pdfUrl", url}, {"printerOptions", {{"printer", "   "}}}},
         default_queue()},
        {"empty printer wins over printerName",
         {{"pdfUrl", url}, {"printerName", other_queue()}, {"printerOptions", {{"printer", ""}}}},
         default_queue()},
        {"empty printerTemp and printerDirectory",
         {{"pdfUrl", url}, {"printerTemp", ""}, {"printerDirectory", ""}},
         default_queue()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto output = print_one(c.data, c.queue);
        EXPECT_FALSE(output.empty());
    }
    // The print files stay where the requests named them.
    auto base = platform::print_base_folder(m_app->config().identifier);
    ASSERT_TRUE(base) << base.error().text;
    // Used by the cases that give neither printerDirectory nor printerTemp: both fall back to
    // default names.
    EXPECT_TRUE(fs::exists(*base / "taviroprint" / "jobtemp.pdf"));
    // Comes from the last case. Empty strings are taken as given and not replaced by the defaults,
    // so there is no subfolder and nothing in front of "temp.pdf".
    EXPECT_TRUE(fs::exists(*base / "temp.pdf"));
}

// Puts one queue into each unusable state in turn and undoes it before the next, so that every
// refusal has a single cause.
TEST_F(PrintToCups, UnavailablePrinters) {
    const std::string url = s_server->url("/pdf/unavailable");
    const std::string other = testing::shell_quote(other_queue());
    auto job_for = [&](const std::string& printer) {
        return json{{"pdfUrl", url}, {"printerName", printer}};
    };
    EXPECT_EQ(print(job_for("no_such_printer")), kUnavailable);

    // cupsdisable stops the printer but leaves the queue accepting jobs, so a job sent now would
    // sit there unprinted. The commands are asserted because the replies after them mean nothing
    // if the state was not changed.
    ASSERT_EQ(cupsd().cups_command("cupsdisable " + other).status, 0);
    EXPECT_EQ(print(job_for(other_queue())), kUnavailable) << "stopped queue";
    ASSERT_EQ(cupsd().cups_command("cupsenable " + other).status, 0);

    // cupsreject is the opposite case: the printer runs, but the scheduler turns new jobs away.
    ASSERT_EQ(cupsd().cups_command("cupsreject " + other).status, 0);
    EXPECT_EQ(print(job_for(other_queue())), kUnavailable) << "queue refusing jobs";
    ASSERT_EQ(cupsd().cups_command("cupsaccept " + other).status, 0);

    // Shows that the refusals came from the queue's state and that nothing remembers them once the
    // state is lifted.
    EXPECT_EQ(print(job_for(other_queue())), kSuccess) << "back in service";
}

// A queue of the private scheduler that is not a cups-pdf one: its device is `uri`, jobs on it
// wait until released when `held`. Removed with its jobs at the end of the scope.
class ExtraQueue {
  public:
    // The name goes into the shell line unquoted, so it must be a single word without shell
    // characters; the URI and the PPD path are quoted. For lpadmin, -E after -p enables the queue
    // and makes it accept jobs, whereas before -p it would ask for encryption.
    ExtraQueue(PrivateCupsd& cupsd, std::string name, const std::string& uri, bool held)
        : m_cupsd(cupsd), m_name(std::move(name)) {
        std::string line = "lpadmin -p " + m_name + " -E -v " + testing::shell_quote(uri) + " -P " +
                           testing::shell_quote((cupsd.dir() / "etc/merivane-pdf.ppd").string());
        if (held) line += " -o job-hold-until-default=indefinite";
        // A constructor cannot use the ASSERT macros, so a failed lpadmin is recorded and the test
        // goes on.
        EXPECT_EQ(cupsd.cups_command(line + " 2>/dev/null").status, 0) << line;
    }
    // Jobs are cancelled before the queue is deleted. Exit codes are ignored, so the cleanup also
    // runs through when the queue was never created.
    ~ExtraQueue() {
        m_cupsd.cups_command("cancel -a " + m_name + " 2>/dev/null");
        m_cupsd.cups_command("lpadmin -x " + m_name + " 2>/dev/null");
    }
    const std::string& name() const { return m_name; }
    // Jobs not yet completed on the queue.
    std::size_t pending_jobs() const {
        // lpstat -o prints one line per job, so the number of newlines is the number of jobs, and
        // an empty listing gives 0.
        auto out = m_cupsd.cups_command("lpstat -o " + m_name).output;
        std::size_t n = 0;
        for (char c : out) n += c == '\n';
        return n;
    }

  private:
    // Held by reference and used by the destructor, so the scheduler object must outlive the
    // queue.
    PrivateCupsd& m_cupsd;
    std::string m_name;
};

TEST_F(PrintToCups, UnreachableDeviceIsUnavailableOnceCupsKnows) {
    // A network printer whose address has nothing listening.
    ExtraQueue queue(cupsd(), "merivane_nowhere",
                     "socket://127.0.0.1:" + std::to_string(testing::free_port()), false);
    auto job = json{{"pdfUrl", s_server->url("/pdf/unreachable")}, {"printerName", queue.name()}};
    // The first job goes in before the scheduler has tried the device.
    EXPECT_EQ(print(job), kSuccess);
    // The scheduler finds out when its backend fails to connect.
    bool known = false;
    // Up to 300 rounds with a pause of 100 ms, so about 30 seconds before giving up. The wait ends
    // as soon as the status mentions the failure.
    for (int i = 0; i < 300 && !known; ++i) {
        auto status = cupsd().cups_command("lpstat -l -p " + queue.name()).output;
        // Either word counts, as the status may describe the failed connection in different terms.
        known = status.find("unavailable") != std::string::npos ||
                status.find("unreachable") != std::string::npos;
        if (!known) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(known) << cupsd().cups_command("lpstat -l -p " + queue.name()).output;
    // Numbered from 2 in the message, because the accepted job above was the first.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(print(job), kUnavailable) << "job " << i + 2;
    // Only the first job may be there, still waiting for its device. A higher count would mean
    // that a refused print had been submitted all the same.
    EXPECT_EQ(queue.pending_jobs(), 1u) << "jobs were left in the queue";
    // A working queue beside it prints at the first attempt.
    EXPECT_EQ(print({{"pdfUrl", s_server->url("/pdf/working")}, {"printerName", other_queue()}}),
              kSuccess);
}

TEST_F(PrintToCups, JobsAreTitledAfterTheDocument) {
    // Held jobs stay in the queue, where lpq shows their names as staff see them.
    ExtraQueue queue(cupsd(), "merivane_held", "file:///dev/null", true);
    struct Case {
        const char* what;
        std::string path;
        std::string title;
    };
    // The title is the last segment of the address without its query and with percent escapes
    // decoded, so "Q3%20report.pdf?sig=abc" becomes "Q3 report.pdf". With an empty last segment,
    // the name of the downloaded file is used.
    const Case cases[] = {
        {"last segment, decoded", "/pdf/Q3%20report.pdf?sig=abc", "Q3 report.pdf"},
        {"non-ASCII name", "/pdf/%E5%AD%A3%E5%BA%A6.pdf", "季度.pdf"},
        {"address without a name: the file's name", "/pdf/", "jobtemp.pdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(print({{"pdfUrl", s_server->url(c.path)}, {"printerName", queue.name()}}),
                  kSuccess);
        auto listed = cupsd().cups_command("lpq -P " + queue.name()).output;
        EXPECT_NE(listed.find(c.title), std::string::npos) << listed;
        // Empties the queue for the next case, so that a title found in the listing belongs to the
        // job just sent.
        cupsd().cups_command("cancel -a " + queue.name());
    }
}

// Checks that print_pdf reads from the open file handed to it and not from the path, by making the
// two lead to different documents.
TEST_F(PrintToCups, PrintsTheFileItOpenedNotWhatThePathNamesLater) {
    auto make = [](const fs::path& file, const char* label) {
        testing::make_pdf(file, std::string("--label ") + label);
    };
    auto dir = testing::make_scratch_dir("swap");
    // The labels end up as text in the PDFs, which lets the output tell which document was
    // printed.
    make(dir / "made.pdf", "downloaded-doc");
    make(dir / "other.pdf", "planted-doc");
    // Written the way the download writes it, and kept open.
    auto opened = OpenFile::create(dir / "jobtemp.pdf");
    ASSERT_TRUE(opened) << opened.error().text;
    std::ifstream made(dir / "made.pdf", std::ios::binary);
    std::string content(std::istreambuf_iterator<char>(made), {});
    ASSERT_TRUE(opened->write(content));
    // The path now leads to another document.
    fs::remove(dir / "jobtemp.pdf");
    fs::create_symlink(dir / "other.pdf", dir / "jobtemp.pdf");

    auto before = cupsd().outputs(default_queue()).size();
    // The open file moves into print_pdf, so `opened` must not be used after this call.
    auto result = testing::run_task(m_app, print_pdf(m_app, (dir / "jobtemp.pdf").string(),
                                                     PrintOptions{}, nullptr, std::move(*opened)));
    ASSERT_TRUE(result) << result.error().display();
    auto outputs = cupsd().wait_for_outputs(default_queue(), before + 1);
    ASSERT_EQ(outputs.size(), before + 1);
    auto text = testing::inspect_pdf(outputs.back()).text;
    // Both checks are needed: the first shows that the right document came out, the second that
    // the other one did not come with it.
    EXPECT_NE(text.find("downloaded-doc"), std::string::npos) << text;
    EXPECT_EQ(text.find("planted-doc"), std::string::npos) << text;
}

TEST_F(PrintToCups, RefusedSettingsAreErrors) {
    const std::string url = s_server->url("/pdf/refused");
    struct Case {
        const char* options;
        const char* data;
    };
    // These values pass the reading of the options and are refused at the print step. 4294967295
    // is 2^32 - 1, which fits in 32 bits and so arrives unchanged. The size -1x2cm is reported as
    // -10x20mm because it has been converted to millimetres by then.
    const Case cases[] = {
        {R"({"copies":0})", "CUPS 错误: 打印失败（OTHER_ERROR）: Bad copies value 0."},
        {R"({"copies":4294967295})",
         "CUPS 错误: 打印失败（OTHER_ERROR）: Bad copies value 4294967295."},
        {R"({"paperSize":"0x200mm"})",
         "CUPS 错误: 打印失败（OTHER_ERROR）: Unsupported media size 0x200mm."},
        {R"({"paperSize":"-1x2cm"})",
         "CUPS 错误: 打印失败（OTHER_ERROR）: Unsupported media size -10x20mm."},
    };
    auto before = cupsd().outputs(default_queue()).size();
    for (const auto& c : cases) {
        auto reply = print({{"pdfUrl", url}, {"printerOptions", json::parse(c.options)}});
        // The extra parentheses keep the commas inside the braces from being read as further macro
        // arguments.
        EXPECT_EQ(reply, (json{{"type", "printError"}, {"data", c.data}})) << c.options;
    }
    EXPECT_EQ(cupsd().outputs(default_queue()).size(), before) << "nothing may be printed";
}

// Starts jobs at the same time on the runtime and waits for all replies.
std::vector<json> print_together(const AppHandle& app, const std::vector<json>& requests) {
    // All jobs are started before the first reply is waited for, otherwise they would run one by
    // one.
    std::vector<std::future<json>> replies;
    for (const auto& data : requests) {
        replies.push_back(asio::co_spawn(app->runtime().executor(), handle_print_pdf(app, data),
                                         asio::use_future));
    }
    std::vector<json> out;
    // Replies are collected in request order, whichever job finishes first. get() blocks this
    // thread, so the runtime has to run on threads of its own, and it rethrows an exception that
    // ended a job.
    for (auto& r : replies) out.push_back(r.get());
    return out;
}

TEST_F(PrintToCups, JobsOnTheSameFileRunOneAfterAnother) {
    auto before = cupsd().outputs(default_queue()).size();
    // Neither request names a folder or file, so both download to the same default path. The delay
    // keeps each download open long enough for an overlap to be noticed.
    auto replies =
        print_together(m_app, {{{"pdfUrl", s_server->url("/pdf/first-doc?delay=1&track=same")}},
                               {{"pdfUrl", s_server->url("/pdf/second-doc?delay=1&track=same")}}});
    EXPECT_EQ(replies[0], kSuccess);
    EXPECT_EQ(replies[1], kSuccess);

    auto outputs = cupsd().wait_for_outputs(default_queue(), before + 2);
    ASSERT_EQ(outputs.size(), before + 2);
    // The order of the two jobs is not fixed, so both texts are joined and searched for each
    // label.
    std::string texts = testing::inspect_pdf(outputs[before]).text + "|" +
                        testing::inspect_pdf(outputs[before + 1]).text;
    EXPECT_NE(texts.find("first-doc"), std::string::npos) << texts;
    EXPECT_NE(texts.find("second-doc"), std::string::npos) << texts;

    // The server keeps its figures under the name given by track in the addresses above.
    auto stats = testing::run_command("curl -s " + s_server->url("/stats/same")).output;
    EXPECT_EQ(json::parse(stats)["max"], 1) << "the two downloads of one file overlapped";
}

TEST_F(PrintToCups, JobsOnDifferentFilesRunSideBySide) {
    // Each download completes only once both are in flight at the same time.
    auto before = cupsd().outputs(default_queue()).size();
    // Different printerTemp values give the downloads different files. If the jobs ran in turn,
    // the first would wait at the barrier for a second that had not started.
    auto replies = print_together(
        m_app,
        {{{"pdfUrl", s_server->url("/barrier/side/2/left-doc")}, {"printerTemp", "left"}},
         {{"pdfUrl", s_server->url("/barrier/side/2/right-doc")}, {"printerTemp", "right"}}});
    EXPECT_EQ(replies[0], kSuccess);
    EXPECT_EQ(replies[1], kSuccess);
    auto outputs = cupsd().wait_for_outputs(default_queue(), before + 2);
    EXPECT_EQ(outputs.size(), before + 2);
}

// A scheduler that accepts connections and never answers, and a document to print.
struct SilentScheduler {
    explicit SilentScheduler(const std::string& stem)
        : dir(testing::make_scratch_dir(stem)),
          socket((dir / "s.sock").string()),
          server(HttpServer::silent_unix_socket(socket)),
          pdf(dir / "doc.pdf") {
        testing::make_pdf(pdf);
    }
    // Members are initialised in this order, and the later ones use the earlier: the socket path
    // needs the folder, and the server needs the socket path.
    fs::path dir;
    std::string socket;
    std::unique_ptr<HttpServer> server;
    fs::path pdf;
};

TEST(PrintTimeout, SilentSchedulerGivesTheTimeoutText) {
    SilentScheduler silent("silent");
    // An absolute path in CUPS_SERVER makes libcups connect to a Unix socket. The override lasts
    // until the end of the scope.
    testing::ScopedEnv server("CUPS_SERVER", silent.socket.c_str());
    auto app = testing::make_app();
    auto result = testing::run_task(app, print_pdf(app, silent.pdf.string(), PrintOptions{}));
    ASSERT_FALSE(result);
    // The limit of 30000 ms is part of the message, so this test takes about half a minute. The
    // first half of the text is the prefix that display() puts before timeouts.
    EXPECT_EQ(result.error().display(), "打印超时: 打印超时 (30000ms)");
}

// Covers both kinds of traffic with the scheduler: questions asked directly through the backend
// and prints that take turns. The private scheduler is requested before the override, so it is
// there when the inner block ends.
TEST(StalledScheduler, EveryQuestionEndsAndLaterPrintsGetTheirTurn) {
    // A scheduler that accepts connections and never answers, then the private one that does.
    testing::PrivateCupsd::instance();
    SilentScheduler silent("stalled");
    const auto& pdf = silent.pdf;
    auto app = testing::make_app();
    {
        testing::ScopedEnv server("CUPS_SERVER", silent.socket.c_str());
        // libcups keeps the scheduler's address per thread: each question on a new one.
        Result<std::vector<PrinterRecord>> listed = fail("not asked");
        std::expected<PrinterCapabilities, PrintError> described =
            std::unexpected(PrintError{PrintError::Kind::print_engine, "not asked"});
        // The thread is joined at once, which keeps the references it captured valid and means
        // both answers are in before they are checked.
        std::thread([&] {
            listed = printer_backend()->list_printers();
            described = printer_backend()->printer_capabilities("merivane_pdf");
        }).join();
        EXPECT_FALSE(listed) << "the printer list came from a scheduler that said nothing";
        EXPECT_FALSE(described) << "capabilities came from a scheduler that said nothing";

        // More stalled prints than go to the scheduler at once; each ends with the timeout.
        std::vector<std::future<std::expected<std::string, PrintError>>> stalled;
        for (int i = 0; i < 6; ++i) {
            stalled.push_back(asio::co_spawn(app->runtime().executor(),
                                             print_pdf(app, pdf.string(), PrintOptions{}),
                                             asio::use_future));
        }
        for (auto& f : stalled) {
            auto result = f.get();
            ASSERT_FALSE(result);
            // A print still waiting for its turn gives the same text as one stuck at the
            // scheduler.
            EXPECT_EQ(result.error().display(), "打印超时: 打印超时 (30000ms)");
        }
    }
    // The stalled prints have given their turns back.
    auto result = testing::run_task(app, print_pdf(app, pdf.string(), PrintOptions{}));
    EXPECT_TRUE(result) << result.error().display();
}

}  // namespace
}  // namespace merivane

namespace merivane {
namespace {

// The device of a queue of the private scheduler, as lpstat -v names it.
std::string device_of(PrivateCupsd& cupsd, const std::string& queue) {
    auto out = cupsd.cups_command("lpstat -v " + queue).output;
    auto colon = out.find(": ");
    if (colon == std::string::npos) return {};
    std::string uri = out.substr(colon + 2);
    while (!uri.empty() && (uri.back() == '\n' || uri.back() == ' ')) uri.pop_back();
    return uri;
}

TEST_F(PrintToCups, ABurstPastTheSchedulersClientLimitIsPrintedWhole) {
    // The scheduler serves 100 clients at a time and refuses the rest; 200 prints started at
    // once must all be taken, each exactly once. The queue holds its jobs so that they can be
    // counted and nothing reaches a device.
    ExtraQueue queue(cupsd(), "merivane_burst", "file:///dev/null", true);
    auto pdf = m_tmp / "burst.pdf";
    testing::make_pdf(pdf);
    constexpr int kPrints = 200;
    std::vector<std::future<std::expected<std::string, PrintError>>> started;
    for (int i = 0; i < kPrints; ++i) {
        // Each print gets its own copy, so no two of them share a path.
        auto copy = m_tmp / ("burst-" + std::to_string(i) + ".pdf");
        fs::copy_file(pdf, copy);
        PrintOptions options;
        options.printer = queue.name();
        started.push_back(asio::co_spawn(m_app->runtime().executor(),
                                         print_pdf(m_app, copy.string(), options),
                                         asio::use_future));
    }
    int printed = 0;
    for (auto& f : started) {
        // Every result is collected even after a failure, so that all refused prints are reported
        // with their reasons.
        auto result = f.get();
        if (result) {
            ++printed;
        } else {
            ADD_FAILURE() << result.error().display();
        }
    }
    // The two counts catch different mistakes: the first a print that was given up, the second a
    // job that was lost or submitted twice by a retry.
    EXPECT_EQ(printed, kPrints);
    EXPECT_EQ(queue.pending_jobs(), static_cast<std::size_t>(kPrints));
}

TEST_F(PrintToCups, ListsAndPrintsAcrossARestartOfThePrintService) {
    // A Chinese office's printer: a queue named in Chinese on the default queue's device, so
    // that its jobs come out in the default queue's folder.
    const std::string chinese = "财务部打印机";
    // Sharing the device means print_one must watch the default queue's folder although the
    // request names another queue.
    ExtraQueue queue(cupsd(), chinese, device_of(cupsd(), default_queue()), false);
    const std::string url = s_server->url("/pdf/restart");

    auto names = [] {
        std::vector<std::string> out;
        auto listed = printer_backend()->list_printers();
        // A failed listing is recorded and gives an empty list, which the searches and comparisons
        // below then reject.
        EXPECT_TRUE(listed) << listed.error().text;
        if (listed)
            for (const auto& p : *listed) out.push_back(p.name);
        return out;
    };
    auto print_on_chinese_queue = [&](const char* when) {
        SCOPED_TRACE(when);
        auto output = print_one({{"pdfUrl", url}, {"printerName", chinese}}, default_queue());
        ASSERT_FALSE(output.empty());
        // The output folder is shared with the default queue, so only the scheduler's job record
        // shows which queue took the job.
        EXPECT_EQ(cupsd().queue_of_job(PrivateCupsd::job_id_of(output)), chinese);
    };

    auto before = names();
    // Asserted before the restart, since comparing the two lists later would prove nothing about a
    // name missing from both.
    ASSERT_NE(std::find(before.begin(), before.end(), chinese), before.end())
        << "the Chinese name listed byte for byte";
    print_on_chinese_queue("before the restart");

    // The print service restarts under the running client: the next list and job go to the
    // new scheduler, with nothing kept from the old one.
    cupsd().restart();
    // The whole list is compared, so a lost queue, an extra one or a changed order fails.
    EXPECT_EQ(names(), before);
    print_on_chinese_queue("after the restart");
    EXPECT_EQ(print({{"pdfUrl", url}}), kSuccess) << "the default destination";
}

}  // namespace
}  // namespace merivane
