// The print job of the Windows build: the request is read and the PDF downloaded over WinHTTP
// like everywhere, then the print step answers that the services without the client's window
// have no print engine.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/http_client.hpp"
#include "printing/printer_backend.hpp"
#include "printing/async.hpp"
#include "printing/print_job.hpp"
#include "support.hpp"

namespace merivane {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

struct Whole : platform::HttpReceiver {
    std::string body;
    Result<void> on_response(long) override { return {}; }
    Result<void> on_body(std::span<const char> piece) override {
        body.append(piece.data(), piece.size());
        return {};
    }
};

TEST(PrintStep, DownloadsThenAnswersThatThereIsNoPrintEngine) {
    const std::string base = test::env("MERIVANE_HTTP_URL").value_or("");
    ASSERT_FALSE(base.empty()) << "MERIVANE_HTTP_URL is not set";
    test::ScratchFolder scratch;  // under the temporary folder, the base of the print folders
    const std::string folder = scratch.path().filename().string();
    auto app = testing::make_app();
    DownloadLimits limits{.no_data = std::chrono::seconds(2), .connect = std::chrono::seconds(5)};

    struct Case {
        const char* what;
        json data;
        json reply;
        const char* file;  // the print file the job leaves, or nullptr
    };
    const Case cases[] = {
        {"a redirected PDF",
         {{"pdfUrl", base + "/redirect?to=/pdf/windows"}, {"printerDirectory", folder}},
         {{"type", "printError"},
          {"data", std::string("WebView2 错误: ") + kNoPrintEngineText}},
         "jobtemp.pdf"},
        {"a missing PDF",
         {{"pdfUrl", base + "/status/404"}, {"printerDirectory", folder}, {"printerTemp", "a"}},
         {{"type", "downloadError"}, {"data", "下载 PDF 失败，HTTP 404 Not Found"}},
         nullptr},
        {"a folder name with a drive",
         {{"pdfUrl", base + "/pdf/x"}, {"printerDirectory", "C:x"}},
         {{"type", "directoryCreationError"}, {"data", "非法的目录名: C:x"}},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto reply = testing::run_task(app, handle_print_pdf(app, c.data, limits));
        EXPECT_EQ(reply, c.reply) << reply.dump();
        if (c.file) {
            // Byte for byte what the server sent: no line ends rewritten on the way.
            Whole expected;
            ASSERT_TRUE(platform::http_get_stream(
                {.url = c.data["pdfUrl"].get<std::string>(), .accept = "*/*"}, expected));
            EXPECT_EQ(test::read_file(scratch / c.file), expected.body);
        }
    }
    EXPECT_FALSE(fs::exists(scratch / "atemp.pdf"));

    // A stalled body ends by the stall limit and keeps what arrived.
    auto stalled = testing::run_task(app, handle_print_pdf(app,
                                                           json{{"pdfUrl", base + "/stall-body"},
                                                                {"printerDirectory", folder},
                                                                {"printerTemp", "s"}},
                                                           limits));
    EXPECT_EQ(stalled["type"], "downloadError");
    EXPECT_TRUE(stalled["data"].get<std::string>().starts_with("读取下载内容失败: "))
        << stalled.dump();
    EXPECT_EQ(test::read_file(scratch / "stemp.pdf"), std::string(100, 'S'));
}

}  // namespace
}  // namespace merivane
