// The download step against a real HTTP server on loopback, on both builds.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "async.hpp"
#include "download_server.hpp"
#include "printing/download.hpp"
#include "printing/pdf_signature.hpp"

namespace merivane {
namespace {

namespace fs = std::filesystem;
using testing::DownloadServer;

// Binary mode keeps every byte as it is on disk. A file that cannot be opened reads as an empty
// string, so content checks fail on it instead of throwing.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The server is shared by the whole suite, while googletest builds a new fixture object for each
// test, so the app and the scratch folder are fresh each time and no file carries over from one
// test to the next.
class Download : public ::testing::Test {
  protected:
    // release() hands ownership to the raw static pointer, so the delete in TearDownTestSuite is
    // what ends the server.
    static void SetUpTestSuite() { s_server = testing::start_download_server().release(); }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override { m_dir = testing::make_scratch_dir("download"); }

    // Runs the download coroutine as a plain call, so a test can look at the result and the file
    // right after it. Without limits the defaults of DownloadLimits apply.
    Result<OpenFile> fetch(const std::string& url, const fs::path& file,
                           DownloadLimits limits = {}) {
        return testing::run_task(m_app, download_pdf(url, file, limits));
    }

    static DownloadServer* s_server;
    AppHandle m_app = testing::make_app();
    fs::path m_dir;
};

DownloadServer* Download::s_server = nullptr;

// The direct download gives the reference bytes; each redirect code must then lead to the same
// file content.
TEST_F(Download, RedirectsAreFollowedAndTheBodyLandsInTheFile) {
    auto file = m_dir / "jobtemp.pdf";
    auto direct = fetch(s_server->url("/pdf/direct"), file);
    ASSERT_TRUE(direct) << direct.error().text;
    std::string expected = read_file(file);
    EXPECT_TRUE(expected.starts_with("%PDF-1.4"));

    for (const char* code : {"301", "302", "303", "307", "308"}) {
        // Without this the file of the previous round could satisfy the comparison below.
        fs::remove(file);
        // The escaped target decodes to /redirect?to=/pdf/direct, so the chain has two hops: the
        // first answers with the code under test, the second with the server's default. The
        // escapes keep the inner question mark and equals sign inside the outer "to" value.
        auto result = fetch(s_server->url(std::string("/redirect?code=") + code +
                                          "&to=/redirect%3Fto%3D/pdf/direct"),
                            file);
        ASSERT_TRUE(result) << code << ": " << result.error().text;
        EXPECT_EQ(read_file(file), expected) << code;
    }
}

// Covers failures from the status line, the redirect target, the address itself, the connection
// and the body. None of them may leave a file behind.
TEST_F(Download, FailureTexts) {
    auto file = m_dir / "jobtemp.pdf";
    // An empty text marks the 304 row, whose full message is spelled out in the loop.
    struct Case {
        std::string url;
        std::string text;  // exact, or a prefix when it ends with ": "
        // Whether a file exists after the failed fetch; false in every row, also for /broken,
        // which fails while the body is being read.
        bool file_created;
    };
    const Case cases[] = {
        {s_server->url("/status/404"), "下载 PDF 失败，HTTP 404 Not Found", false},
        {s_server->url("/status/500"), "下载 PDF 失败，HTTP 500 Internal Server Error", false},
        // 2xx without a body: no document at all.
        {s_server->url("/status/204"),
         "下载 PDF 失败: 服务器返回的不是 PDF 文档（Content-Type: text/plain，内容为空）", false},
        {s_server->url("/status/599"), "下载 PDF 失败，HTTP 599 <unknown status code>", false},
        {s_server->url("/redirect?code=304&to=/pdf/x"), "", false},  // a 304 is not followed
        {s_server->url("/loop"), "下载 PDF 失败: ", false},
        {s_server->url("/redirect?to=file:///etc/passwd"), "下载 PDF 失败: ", false},
        {"ftp://127.0.0.1/a.pdf", "下载 PDF 失败: ", false},
        {"file:///etc/passwd", "下载 PDF 失败: ", false},
        {"not an address", "下载 PDF 失败: ", false},
        {"http://127.0.0.1:1/a.pdf", "下载 PDF 失败: ", false},
        {s_server->url("/broken"), "读取下载内容失败: ", false},
    };
    for (const auto& c : cases) {
        // Makes the existence check at the end speak of this fetch alone. Removing a file that is
        // not there is no error.
        fs::remove(file);
        auto result = fetch(c.url, file);
        if (c.text.empty()) {
            // 304 ends as a non-2xx status.
            ASSERT_FALSE(result) << c.url;
            EXPECT_EQ(result.error().text, "下载 PDF 失败，HTTP 304 Not Modified");
        } else {
            ASSERT_FALSE(result) << c.url;
            if (c.text.ends_with(": ")) {
                EXPECT_TRUE(result.error().text.starts_with(c.text)) << result.error().text;
                // The prefix alone would pass the check above, so the length shows that a cause
                // follows it.
                EXPECT_GT(result.error().text.size(), c.text.size()) << "no client text";
            } else {
                EXPECT_EQ(result.error().text, c.text);
            }
        }
        EXPECT_EQ(fs::exists(file), c.file_created) << c.url;
    }
}

// A download counts only when the signature lies within the first 1024 bytes and the body arrives
// in full; otherwise the target path must end up empty, even if a file was there before.
TEST_F(Download, OnlyAWholePdfIsKept) {
    auto file = m_dir / "jobtemp.pdf";
    struct Case {
        std::string path;
        std::string text;  // exact, or a prefix when it ends with ": "; empty: a PDF
    };
    // The part shared by the rejections of a complete response; the rows add the content type and
    // then the reason, which is either an empty body or a missing marker.
    const std::string not_a_pdf = "下载 PDF 失败: 服务器返回的不是 PDF 文档（";
    // The number in /prefixed/ is the count of bytes before the five-byte marker: 1019 + 5 = 1024
    // just fits, 1020 + 5 = 1025 is one byte too late.
    const Case cases[] = {
        {"/login", not_a_pdf + "Content-Type: text/html; charset=utf-8，开头 1024 字节内没有 "
                               "%PDF- 标记）"},
        {"/empty", not_a_pdf + "Content-Type: application/pdf，内容为空）"},
        {"/prefixed/2000", not_a_pdf + "Content-Type: application/pdf，开头 1024 字节内没有 "
                                       "%PDF- 标记）"},
        {"/prefixed/1020", not_a_pdf + "Content-Type: application/pdf，开头 1024 字节内没有 "
                                       "%PDF- 标记）"},
        {"/prefixed/1019", ""},  // the signature ends at byte 1024
        {"/chunked/whole", ""},
        {"/short-pdf", "读取下载内容失败: "},
#ifndef _WIN32
        // Wine's WinHTTP ends a broken chunked body (cut off after a chunk or inside one, or
        // a size line that is not a number) quietly, as if it were whole, and says nothing the
        // client could tell it by; libcurl reports it. Real Windows is not known here.
        {"/chunked/cut", "读取下载内容失败: "},
        {"/chunked/cut-mid", "读取下载内容失败: "},
        {"/chunked/malformed", "读取下载内容失败: "},
#endif
        {"/broken", "读取下载内容失败: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Whatever an earlier job left there goes too.
        { std::ofstream(file) << "%PDF-1.4 an earlier job's document"; }
        // The file written above is closed at the end of its block, before the download opens the
        // same path. Its text looks like a PDF but lacks the %%EOF ending, so the success check
        // below cannot pass on old content.
        auto result = fetch(s_server->url(c.path), file);
        if (c.text.empty()) {
            ASSERT_TRUE(result) << result.error().text;
            EXPECT_TRUE(read_file(file).ends_with("%%EOF\n"));
            continue;
        }
        ASSERT_FALSE(result);
        if (c.text.ends_with(": "))
            EXPECT_TRUE(result.error().text.starts_with(c.text)) << result.error().text;
        else
            EXPECT_EQ(result.error().text, c.text);
        EXPECT_FALSE(fs::exists(file)) << "the partial file stays";
    }
}

// Each request of a redirect chain carries what the cookie source holds for its own address,
// in scope of it; a source that cannot answer leaves the request without cookies.
TEST_F(Download, EveryRequestCarriesTheCookiesOfItsOwnAddress) {
    // Both addresses reach the same server on the same port; only the host differs, and that is
    // what puts them in different cookie scopes.
    const std::string first = s_server->url("/cookie-pdf");
    std::string other = first;
    other.replace(other.find("127.0.0.1"), 9, "localhost");
    // The source returns this whole jar for every address, so the choice is up to the download.
    // For the first address only sid fits: the path /cookie-pdf/ does not cover /cookie-pdf, the
    // secure cookie does not go over plain HTTP, gone has expired, and other belongs to localhost.
    const std::vector<WebCookie> jar = {
        {"sid", "one", "127.0.0.1", "/", false, std::nullopt},
        {"deep", "x", "127.0.0.1", "/cookie-pdf/", false, std::nullopt},
        {"secure", "s", "127.0.0.1", "/", true, std::nullopt},
        {"gone", "g", "127.0.0.1", "/", false, 1},
        {"other", "two", "localhost", "/", false, std::nullopt},
    };
    std::vector<std::string> asked;
    bool answer = true;
    // The lambda refers to locals of this test, so it is usable only while they live. It records
    // each address before it answers, which means failed lookups are counted too.
    set_download_cookie_source([&](const std::string& url) -> Result<std::vector<WebCookie>> {
        asked.push_back(url);
        if (!answer) return fail("the main window is gone");
        return jar;
    });
    // The served document repeats the cookies it was asked with, and shown is the text to find in
    // it. The requests member is how often the source must be asked, once for each hop.
    struct Case {
        std::string url;
        bool answer;
        std::string shown;
        std::size_t requests;
    };
    const Case cases[] = {
        {first, true, "cookie[sid=one]", 1},
        {s_server->url("/redirect?to=" + other), true, "cookie[other=two]", 2},
        {first, false, "cookie[]", 1},
    };
    for (const auto& c : cases) {
        asked.clear();
        answer = c.answer;
        fs::path file = m_dir / "cookies.pdf";
        auto result = fetch(c.url, file);
        ASSERT_TRUE(result) << c.url << ": " << result.error().text;
        (void)result->close();
        EXPECT_NE(read_file(file).find(c.shown), std::string::npos) << c.url;
        EXPECT_EQ(asked.size(), c.requests) << c.url;
    }
    set_download_cookie_source(nullptr);
}

// The message tells where the stall happened: once the response has begun it is a read error,
// before that a failed download.
TEST_F(Download, StallingServerHitsTheNoDataLimit) {
    auto file = m_dir / "jobtemp.pdf";
    // Short limits let both stalls end after about two seconds each.
    DownloadLimits limits{.no_data = std::chrono::seconds(2), .connect = std::chrono::seconds(2)};

    auto mid_body = fetch(s_server->url("/stall-body"), file, limits);
    ASSERT_FALSE(mid_body);
    EXPECT_TRUE(mid_body.error().text.starts_with("读取下载内容失败: ")) << mid_body.error().text;
    EXPECT_FALSE(fs::exists(file)) << "the partial file stays";

    // Nothing at all came back: there is no response to read from.
    fs::remove(file);
    auto no_answer = fetch(s_server->url("/stall-headers"), file, limits);
    ASSERT_FALSE(no_answer);
    EXPECT_TRUE(no_answer.error().text.starts_with("下载 PDF 失败: ")) << no_answer.error().text;
    EXPECT_FALSE(fs::exists(file));
}

// The longer document has to come first, since only then could bytes past the end of the second
// one survive if the file were not truncated.
TEST_F(Download, NextJobReplacesTheFile) {
    auto file = m_dir / "jobtemp.pdf";
    ASSERT_TRUE(fetch(s_server->url("/pdf/long?pages=5"), file));
    auto first = read_file(file);
    ASSERT_TRUE(fetch(s_server->url("/pdf/short"), file));
    auto second = read_file(file);
    EXPECT_LT(second.size(), first.size());
    EXPECT_NE(second.find("short"), std::string::npos);
    EXPECT_EQ(second.find("long"), std::string::npos);
    EXPECT_TRUE(second.ends_with("%%EOF\n")) << "left-overs of the longer file";
}

TEST_F(Download, AFileThatCannotBeCreated) {
    // The parent folder is missing on purpose: creating the file must fail, and the download must
    // not make the folder either.
    auto in_missing_folder = m_dir / "no-such-folder" / "jobtemp.pdf";
    auto result = fetch(s_server->url("/pdf/x"), in_missing_folder);
    ASSERT_FALSE(result);
    // The system's own text and number.
    EXPECT_TRUE(result.error().text.starts_with("创建临时文件失败: ")) << result.error().text;
    EXPECT_NE(result.error().text.find(" (os error "), std::string::npos) << result.error().text;
    EXPECT_FALSE(fs::exists(in_missing_folder.parent_path()));
}

TEST_F(Download, OtherTasksRunDuringDownloads) {
    // More stalled downloads than runtime workers: a download that blocked a worker would
    // keep the timer below from firing until the downloads end.
    DownloadLimits limits{.no_data = std::chrono::seconds(3), .connect = std::chrono::seconds(3)};
    std::vector<std::future<Result<OpenFile>>> downloads;
    // The downloads overlap, so each one gets a file name of its own.
    for (int i = 0; i < 4; ++i) {
        downloads.push_back(asio::co_spawn(m_app->runtime().executor(),
                                           download_pdf(s_server->url("/stall-headers"),
                                                        m_dir / ("f" + std::to_string(i)), limits),
                                           asio::use_future));
    }
    // The lambda captures nothing, which matters because the closure is a temporary that is gone
    // once this statement ends, while the coroutine may still have to run.
    auto ticked = asio::co_spawn(
        m_app->runtime().executor(), []() -> asio::awaitable<bool> { co_return true; }(),
        asio::use_future);
    // 1.5 s is half of the 3 s stall limit, so the small task can be ready in time only if a
    // worker is free while the downloads are still waiting.
    EXPECT_EQ(ticked.wait_for(std::chrono::milliseconds(1500)), std::future_status::ready);
    // get() waits for each download to end, so none is still running when the fixture and its
    // folder go away. Each must have failed on the stall.
    for (auto& d : downloads) EXPECT_FALSE(d.get());
}

}  // namespace
}  // namespace merivane

namespace merivane {
namespace {

// The segment is split off before it is decoded, so an escaped slash stays part of the title. The
// fallback name is used when there is no segment, when the bytes are not valid UTF-8, or when a
// control character such as a line break turns up.
TEST(DocumentTitle, LastSegmentDecodedElseTheFileName) {
    std::string long_name;
    for (int i = 0; i < 200; ++i) long_name += "%C3%A9";  // 400 bytes of "é"
    struct Case {
        std::string url;
        std::string title;
    };
    // The row with four escaped characters holds valid limits: U+0800 is the lowest three-byte
    // form, U+D7FF the last before the surrogates, U+10000 the lowest four-byte form and U+10FFFF
    // the highest code point. They guard against a check that rejects too much.
    const Case cases[] = {
        {"https://crm.example.com/print/Q3%20report.pdf?sig=1#top", "Q3 report.pdf"},
        {"http://h/docs/%E5%AD%A3%E5%BA%A6.pdf", "季度.pdf"},
        {"http://h/a%2Fb.pdf", "a/b.pdf"},
        {"http://h/docs/", "jobtemp.pdf"},
        {"http://h", "jobtemp.pdf"},
        {"http://h/%FF%BF%BF.pdf", "jobtemp.pdf"},     // not UTF-8
        {"http://h/a.p%E0%89%931", "jobtemp.pdf"},     // an overlong form
        {"http://h/%ED%A0%80.pdf", "jobtemp.pdf"},     // a UTF-16 surrogate
        {"http://h/%F4%90%80%80.pdf", "jobtemp.pdf"},  // beyond U+10FFFF
        {"http://h/%E0%A0%80%ED%9F%BF%F0%90%80%80%F4%8F%BF%BF", "\u0800\uD7FF\U00010000\U0010FFFF"},
        {"http://h/a%0Ab.pdf", "jobtemp.pdf"},  // a line break
        {"no address at all", "jobtemp.pdf"},
    };
    for (const auto& c : cases) EXPECT_EQ(document_title(c.url, "jobtemp.pdf"), c.title) << c.url;

    auto cut = document_title("http://h/" + long_name, "jobtemp.pdf");
    // Each "é" takes two bytes, so 127 of them make 254; a cut at 255 would split the next one.
    EXPECT_EQ(cut.size(), 254u) << "cut at a character boundary within 255 bytes";
    EXPECT_TRUE(cut.ends_with("é"));
}

}  // namespace
}  // namespace merivane

namespace merivane {
namespace {

// The answer stays undecided only while more bytes may come and fewer than 1024 have been seen;
// after that a missing marker is final.
TEST(PdfSignatureCheck, WithinTheFirst1024Bytes) {
    using enum PdfSignature;
    struct Case {
        std::string head;
        // True when no more bytes will follow, which turns an undecided head into an absent
        // signature.
        bool complete;
        PdfSignature expected;
    };
    const std::string pad(1019, 'x');
    // The row that starts with a zero byte needs its explicit length, since a plain C string would
    // end there: 1 zero byte + 3 bytes of byte order mark + 5 of marker = 9.
    const Case cases[] = {
        {"%PDF-1.7\n", false, found},
        {std::string("\0\xEF\xBB\xBF%PDF-", 9), true, found},  // bytes before it are allowed
        {pad + "%PDF-", false, found},                          // ends at byte 1024
        {pad + "x%PDF-", false, absent},                        // ends at byte 1025
        {std::string(1024, 'x'), false, absent},
        {"", false, undecided},
        {"", true, absent},
        {"%PDF", false, undecided},  // the rest may still come
        {"%PDF", true, absent},
        {"%pdf-1.4", true, absent},
        {"<!DOCTYPE html>", true, absent},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_pdf_signature(c.head, c.complete), c.expected)
            << c.head.size() << " bytes: " << c.head.substr(0, 20);
}

}  // namespace
}  // namespace merivane
