// The print job of the Windows build: the request is read and the PDF downloaded over WinHTTP
// like everywhere, then the print step answers that the services without the client's window
// have no print engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "bridge/maintenance.hpp"
#include "platform/folders.hpp"
#include "platform/http_client.hpp"
#include "platform/win32/text.hpp"
#include "printing/async.hpp"
#include "printing/print_job.hpp"
#include "printing/win32/spooler_backend.hpp"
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
    // The backend of the services without the client's window: the spooler without an engine.
    set_printer_backend(make_spooler_backend(nullptr));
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
         {{"type", "printError"}, {"data", std::string("WebView2 错误: ") + kNoPrintEngineText}},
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

    // A stalled body ends by the stall limit and leaves no file.
    auto stalled = testing::run_task(app, handle_print_pdf(app,
                                                           json{{"pdfUrl", base + "/stall-body"},
                                                                {"printerDirectory", folder},
                                                                {"printerTemp", "s"}},
                                                           limits));
    EXPECT_EQ(stalled["type"], "downloadError");
    EXPECT_TRUE(stalled["data"].get<std::string>().starts_with("读取下载内容失败: "))
        << stalled.dump();
    EXPECT_FALSE(fs::exists(scratch / "stemp.pdf"));
}

// The names of the entries of `folder` exactly as the system lists them, in UTF-16.
std::vector<std::wstring> listed_names(const fs::path& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder.wstring() + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        std::wstring name = data.cFileName;
        if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return names;
}

// A print folder and a print file named in Chinese (UTF-8 in the request) are made under those
// very names, and the maintenance requests measure and empty that same folder.
TEST(PrintStep, ChineseFolderAndFileNamesAreTheNamesOnDisk) {
    const std::string base = test::env("MERIVANE_HTTP_URL").value_or("");
    ASSERT_FALSE(base.empty()) << "MERIVANE_HTTP_URL is not set";
    auto app = testing::make_app();
    set_printer_backend(make_spooler_backend(nullptr));
    auto temp = platform::print_base_folder(app->config().identifier);
    ASSERT_TRUE(temp) << temp.error().text;
    // The print folders lie directly in the temporary folder; this one is removed at the end.
    const std::wstring stamp = std::to_wstring(GetCurrentProcessId());
    const std::string name = "财务部张三-" + platform::win32::narrow(stamp);
    const fs::path folder = *temp / (L"财务部张三-" + stamp);
    struct Removed {
        fs::path path;
        ~Removed() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } removed{folder};

    auto reply = testing::run_task(
        app, handle_print_pdf(app,
                              json{{"pdfUrl", base + "/pdf/windows"},
                                   {"printerDirectory", name},
                                   {"printerTemp", "报表-"}},
                              DownloadLimits{.connect = std::chrono::seconds(5)}));
    // Downloaded, then refused by the missing print engine.
    EXPECT_EQ(reply["type"], "printError") << reply.dump();
    auto in_temp = listed_names(*temp);
    EXPECT_NE(std::find(in_temp.begin(), in_temp.end(), folder.filename().wstring()), in_temp.end())
        << "no folder named 财务部张三-… in the temporary folder";
    EXPECT_EQ(listed_names(folder), std::vector<std::wstring>{L"报表-temp.pdf"});
    const std::string body = test::read_file(folder / L"报表-temp.pdf");
    EXPECT_TRUE(body.starts_with("%PDF-"));

    auto size = measure_print_folder(*app, name);
    ASSERT_TRUE(size) << size.error().text;
    EXPECT_EQ(*size, body.size());

    auto resolved = resolve_print_folder(*app, name);
    ASSERT_TRUE(resolved) << resolved.error().text;
    EXPECT_EQ(resolved->wstring(), folder.wstring());
    EXPECT_EQ(clear_print_folder(*resolved), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(listed_names(folder).empty());
    EXPECT_EQ(*measure_print_folder(*app, name), 0u);
}

}  // namespace
}  // namespace merivane
