// Downloads and update requests through a real proxy (tinyproxy) to https and http servers on
// loopback, with a certificate authority made for the run.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "async.hpp"
#include "platform/http_client.hpp"
#include "printing/download.hpp"
#include "printing/print_job.hpp"
#include "support.hpp"

namespace merivane {
namespace {

using nlohmann::json;
using testing::HttpServer;
using testing::Proxy;
using testing::ScopedEnv;
namespace fs = std::filesystem;

// Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty string, which
// then fails the caller's check of the content.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The search goes on one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The certificates, both servers and the proxy are started once and shared by the tests of this
// suite, so the proxy's log keeps growing from test to test. The app handle and the download
// directory are new for each test.
class ThroughProxy : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto dir = testing::make_scratch_dir("proxy");
        // The certificates come first because the https server is started with their certificate
        // and key.
        s_certs = new testing::TestCertificates(testing::make_test_certificates(dir / "certs"));
        // release() hands the server over to a plain pointer; TearDownTestSuite deletes it.
        s_https = HttpServer::https(s_certs->cert, s_certs->key).release();
        s_http = new HttpServer();
        s_proxy = new Proxy(dir / "tinyproxy");
    }
    static void TearDownTestSuite() {
        // Taken down in the reverse order of the start, the proxy before the servers it connects
        // to.
        delete s_proxy;
        delete s_http;
        delete s_https;
        delete s_certs;
    }
    void SetUp() override { m_dir = testing::make_scratch_dir("proxied"); }

    // Trusts the run's authority only, whatever the machine's environment names.
    struct TrustTestAuthority {
        // Members rather than statements, so one local variable of this type sets all three and
        // puts them back at the end of the scope. A null value unsets a variable, which keeps
        // other certificate files and folders out.
        ScopedEnv bundle{"CURL_CA_BUNDLE", s_certs->ca.c_str()};
        ScopedEnv file{"SSL_CERT_FILE", nullptr};
        ScopedEnv folder{"SSL_CERT_DIR", nullptr};
    };

    // Runs the asynchronous download to its end, so the tests can look at the result and the file
    // right after the call.
    Result<OpenFile> fetch(const std::string& url, const fs::path& file) {
        // Ten seconds for connecting and for a silence in the data bound the wait when an end does
        // not answer.
        DownloadLimits limits{.no_data = std::chrono::seconds(10),
                              .connect = std::chrono::seconds(10)};
        return testing::run_task(m_app, download_pdf(url, file, limits));
    }

    // Null until SetUpTestSuite has run, so these are usable from test bodies but not from static
    // initialisers.
    static testing::TestCertificates* s_certs;
    static HttpServer* s_https;
    static HttpServer* s_http;
    static Proxy* s_proxy;
    AppHandle m_app = testing::make_app();
    fs::path m_dir;
};

testing::TestCertificates* ThroughProxy::s_certs = nullptr;
HttpServer* ThroughProxy::s_https = nullptr;
HttpServer* ThroughProxy::s_http = nullptr;
Proxy* ThroughProxy::s_proxy = nullptr;

TEST_F(ThroughProxy, DownloadChecksTheDocumentsOwnResponse) {
    // The dead proxy: an address on loopback where this test starts no listener.
    const std::string closed = "http://127.0.0.1:" + std::to_string(testing::free_port());
    const std::string https_port = std::to_string(s_https->port());
    struct Case {
        const char* what;
        std::string url;
        const char* https_proxy;  // nullptr: unset
        const char* no_proxy;
        // Compared as a prefix, so a row can stop where the wording of the underlying error
        // begins.
        std::string error;      // empty: the download succeeds
        std::string proxy_saw;  // a request line the proxy logs; empty: the proxy sees nothing
    };
    // The rows keep proxy.c_str(), so this string must outlive the table; a temporary from url()
    // would leave them dangling.
    const std::string proxy = s_proxy->url();
    // An https request reaches a proxy as CONNECT with host and port, a plain one as GET with the
    // full address, which is why the expected log lines differ. In the 404 row the proxy first
    // answers CONNECT with its own 200; taking that for the document's status would turn the
    // failure into a success.
    const Case cases[] = {
        {"https through the tunnel", s_https->url("/pdf/tunnel"), proxy.c_str(), nullptr, "",
         "CONNECT 127.0.0.1:" + https_port},
        {"https redirect through the tunnel", s_https->url("/redirect?code=302&to=/pdf/moved"),
         proxy.c_str(), nullptr, "", "CONNECT 127.0.0.1:" + https_port},
        {"404 of the server, not the tunnel's 200", s_https->url("/status/404"), proxy.c_str(),
         nullptr, "下载 PDF 失败，HTTP 404 Not Found", "CONNECT 127.0.0.1:" + https_port},
        {"plain http through the proxy", s_http->url("/pdf/plain"), nullptr, nullptr, "",
         "GET " + s_http->url("/pdf/plain")},
        {"no_proxy bypasses a dead proxy", s_https->url("/pdf/direct"), closed.c_str(), "127.0.0.1",
         "", ""},
        {"a dead proxy is a download failure", s_https->url("/pdf/dead"), closed.c_str(), nullptr,
         "下载 PDF 失败: ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv https_proxy("https_proxy", c.https_proxy);
        ScopedEnv http_proxy("http_proxy", proxy.c_str());
        ScopedEnv no_proxy("no_proxy", c.no_proxy);
        TrustTestAuthority trust;
        auto before = s_proxy->log();
        auto file = m_dir / "jobtemp.pdf";
        // The rows share one file name. Without the removal, the file of an earlier success would
        // look like one left by a failed download.
        fs::remove(file);
        auto result = fetch(c.url, file);
        if (c.error.empty()) {
            ASSERT_TRUE(result) << result.error().text;
            EXPECT_TRUE(read_file(file).starts_with("%PDF-1.4"));
        } else {
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().text.starts_with(c.error)) << result.error().text;
            EXPECT_FALSE(fs::exists(file)) << "a failed download left a file";
        }
        // The log only grows, so cutting off its former length leaves what this row added.
        auto seen = s_proxy->log().substr(before.size());
        if (c.proxy_saw.empty()) {
            // Looks for tinyproxy's line about a request instead of expecting no new text, because
            // the proxy may log other things.
            EXPECT_EQ(seen.find("Request (file descriptor"), std::string::npos) << seen;
        } else {
            EXPECT_NE(seen.find(c.proxy_saw), std::string::npos) << seen;
        }
    }
}

TEST_F(ThroughProxy, UntrustedCertificateIsRefused) {
    ScopedEnv https_proxy("https_proxy", s_proxy->url().c_str());
    // The system's authorities only.
    ScopedEnv bundle("CURL_CA_BUNDLE", nullptr);
    ScopedEnv file("SSL_CERT_FILE", nullptr);
    ScopedEnv folder("SSL_CERT_DIR", nullptr);
    // The server's certificate is signed by the run's own authority, which the system does not
    // know, so the handshake has to fail.
    auto result = fetch(s_https->url("/pdf/untrusted"), m_dir / "x.pdf");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().text.starts_with("下载 PDF 失败: ")) << result.error().text;
    // A dead proxy gives the same prefix, so this word shows that the certificate was the cause.
    EXPECT_NE(result.error().text.find("certificate"), std::string::npos) << result.error().text;
}

// Counts the bytes of the final response's body.
struct BodySize : platform::HttpReceiver {
    std::size_t size = 0;
    // Accepts whatever the status is, so a 404 is still read to its end and comes back as a
    // status, not as an error.
    Result<void> on_response(long) override { return {}; }
    // The body comes in pieces of any size. Only their lengths are added up, so five million bytes
    // need no buffer here.
    Result<void> on_body(std::span<const char> piece) override {
        size += piece.size();
        return {};
    }
};

TEST_F(ThroughProxy, UpdateRequestsGoThroughTheProxy) {
    ScopedEnv https_proxy("https_proxy", s_proxy->url().c_str());
    ScopedEnv no_proxy("no_proxy", nullptr);
    TrustTestAuthority trust;
    struct Case {
        const char* what;
        std::string path;
        long status;
        std::size_t body_size;  // 0: not checked
    };
    // The redirect row expects exactly 1000 bytes, so a body sent with the 302 itself must not
    // reach the receiver.
    const Case cases[] = {
        {"update check", "/status/204", 204, 0},
        {"package download", "/bytes/5000000", 200, 5000000},
        {"package behind a redirect", "/redirect?code=302&to=/bytes/1000", 200, 1000},
        {"missing package", "/status/404", 404, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Earlier rows and tests have left the same CONNECT line in the log. Finding it would
        // prove nothing, so its occurrences are counted before and after.
        auto before =
            count_of(s_proxy->log(), "CONNECT 127.0.0.1:" + std::to_string(s_https->port()));
        BodySize body;
        auto status = platform::http_get_stream(
            {.url = s_https->url(c.path), .accept = "*/*", .user_agent = "t"}, body);
        ASSERT_TRUE(status) << status.error().text;
        EXPECT_EQ(*status, c.status);
        if (c.body_size) EXPECT_EQ(body.size, c.body_size);
        auto after =
            count_of(s_proxy->log(), "CONNECT 127.0.0.1:" + std::to_string(s_https->port()));
        // More than before, not exactly one more, since a redirect may open a second tunnel.
        EXPECT_GT(after, before) << "the request did not go through the proxy";
    }
}

TEST_F(ThroughProxy, PrintJobFromAnHttpsSiteBehindTheProxy) {
    auto& cupsd = testing::PrivateCupsd::instance();
    ScopedEnv scheduler("CUPS_SERVER", cupsd.socket().c_str());
    // Sends temporary files into this test's own directory.
    ScopedEnv tmp("TMPDIR", m_dir.c_str());
    ScopedEnv https_proxy("https_proxy", s_proxy->url().c_str());
    ScopedEnv no_proxy("no_proxy", nullptr);
    TrustTestAuthority trust;
    // The queue is shared with other tests, so its earlier outputs are counted first.
    auto before = cupsd.outputs(cupsd.default_queue()).size();
    auto reply = testing::run_task(
        m_app, handle_print_pdf(m_app, json{{"pdfUrl", s_https->url("/pdf/behind-proxy")}}));
    EXPECT_EQ(reply, (json{{"type", "printSuccess"}, {"data", "succeeded: 打印成功"}}));
    // Waits for the printed file itself, since the success reply does not show what was printed.
    auto outputs = cupsd.wait_for_outputs(cupsd.default_queue(), before + 1);
    ASSERT_EQ(outputs.size(), before + 1);
    // The last part of the address appears in the page's text, so the output is this download and
    // not some other document.
    EXPECT_NE(testing::inspect_pdf(outputs.back()).text.find("behind-proxy"), std::string::npos);
}

}  // namespace
}  // namespace merivane
