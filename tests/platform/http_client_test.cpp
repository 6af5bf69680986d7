// The platform's HTTP client (libcurl on Linux, WinHTTP on Windows) against the loopback test
// servers that tests/win32/run_under_wine.py starts: redirects, error statuses, broken and
// stalled bodies, and an update package verified with real minisign signatures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "platform/http_client.hpp"
#include "updater/minisign.hpp"

namespace merivane::platform {
namespace {

namespace fs = std::filesystem;

namespace test {

// Tells an unset variable (no value) from one that is set but empty (an empty string).
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// Throws if the file cannot be opened, so a missing fixture is named instead of being compared as
// empty text.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace test

// Records what http_get_stream hands over, including how often each callback runs, so a test can
// check the sequence of calls as well as the content.
struct Collector : HttpReceiver {
    // A list rather than one value, so the status of a redirect that leaked through would show as
    // an extra entry.
    std::vector<long> statuses;
    std::vector<std::uint64_t> announced;
    std::string body;
    std::size_t pieces = 0;
    std::optional<std::string> refuse;  // refuse the response with this text

    Result<void> on_response(long status) override {
        statuses.push_back(status);
        // The status is already recorded at this point. The text comes back from http_get_stream
        // as an error with the stage HttpStage::receiver.
        if (refuse) return fail(*refuse);
        return {};
    }
    void on_announced_length(std::uint64_t bytes) override { announced.push_back(bytes); }
    Result<void> on_body(std::span<const char> piece) override {
        ++pieces;
        body.append(piece.data(), piece.size());
        return {};
    }
};

// Throws when the variable is unset, so running without the test servers fails with the name of
// what is missing instead of passing quietly.
std::string server(const char* variable) {
    auto url = test::env(variable);
    if (!url) throw std::runtime_error(std::string(variable) + " is not set");
    return *url;
}

// The common request of these tests. The update test compares its Accept and User-Agent with what
// the server logged.
HttpRequest get(std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    request.accept = "application/octet-stream";
    request.user_agent = "taviro-test/1.0";
    request.connect_timeout = std::chrono::seconds(10);
    // Short, so that the stalled responses fail after about two seconds. The overall limit keeps
    // its default here.
    request.stall_timeout = std::chrono::seconds(2);
    return request;
}

TEST(HttpClient, FollowsRedirectsAndHandsOverTheFinalResponse) {
    const std::string base = server("MERIVANE_HTTP_URL");
    struct Case {
        std::string path;
        long status;
        // Compared as a prefix, so an empty string matches any body and such a row checks just the
        // status.
        std::string body_start;
    };
    // The escaped row nests one redirect in another: %3F, %3D and %26 decode to "?", "=" and "&".
    // The first hop answers 307 and points to "/redirect?to=/pdf/hello&code=303", and the second
    // answers 303 and points to the PDF.
    const Case cases[] = {
        {"/pdf/hello", 200, "%PDF"},
        {"/redirect?to=/pdf/hello", 200, "%PDF"},
        {"/redirect?to=/pdf/hello&code=301", 200, "%PDF"},
        {"/redirect?to=/pdf/hello&code=307", 200, "%PDF"},
        {"/redirect?to=/pdf/hello&code=308", 200, "%PDF"},
        {"/redirect?to=/status/404", 404, ""},
        // A 304 is an answer of its own, even with a Location.
        {"/redirect?to=/pdf/hello&code=304", 304, ""},
        {"/redirect?to=/redirect%3Fto%3D/pdf/hello%26code%3D303&code=307", 200, "%PDF"},
        {"/status/500", 500, ""},
        // No body, though the server names a length.
        {"/status/204", 204, ""},
        {"/empty", 200, ""},
    };
    for (const auto& c : cases) {
        Collector collector;
        auto status = http_get_stream(get(base + c.path), collector);
        // An error status is still a completed transfer: 404 and 500 arrive as values, while
        // errors are kept for transfers that fail or are refused.
        ASSERT_TRUE(status) << c.path << ": " << status.error().text;
        EXPECT_EQ(*status, c.status) << c.path;
        // Only the final response reaches the receiver.
        EXPECT_EQ(collector.statuses, std::vector<long>{c.status}) << c.path;
        EXPECT_TRUE(collector.body.starts_with(c.body_start)) << c.path;
        // The prefix check proves nothing for these rows, so emptiness is checked on its own.
        if (c.path == "/empty" || c.status == 204) EXPECT_EQ(collector.body, "");
    }
}

TEST(HttpClient, StreamsALargeBodyInPieces) {
    Collector collector;
    auto status = http_get_stream(get(server("MERIVANE_HTTP_URL") + "/bytes/5000000"), collector);
    ASSERT_TRUE(status) << status.error().text;
    EXPECT_EQ(collector.body.size(), 5000000u);
    // More than one call shows that the body is passed on as it arrives, not gathered first.
    EXPECT_GT(collector.pieces, 1u);
    // Announced exactly once, with the full length.
    EXPECT_EQ(collector.announced, std::vector<std::uint64_t>{5000000u});
}

TEST(HttpClient, FailuresSayWhereTheTransferStopped) {
    const std::string base = server("MERIVANE_HTTP_URL");
    struct Case {
        std::string url;
        HttpStage stage;
        // An empty part is found at position 0 of any text, so those rows check the stage and that
        // there is some text, but not its wording.
        std::string text_part;
    };
    // The request stage lasts until the final response has begun: it covers a failed connection,
    // stalled headers, a redirect loop and a redirect to a scheme other than http or https. In
    // "/broken" and "/stall-body" the failure comes later, while the body is being read.
    const Case cases[] = {
        {base + "/loop", HttpStage::request, "too many redirects (more than 10)"},
        {base + "/redirect?to=file:///etc/passwd", HttpStage::request, ""},
        {base + "/stall-headers", HttpStage::request, ""},
        {base + "/broken", HttpStage::body, ""},
        {base + "/stall-body", HttpStage::body, ""},
        {"http://127.0.0.1:1/pdf/x", HttpStage::request, ""},
        {"ftp://127.0.0.1/file.pdf", HttpStage::request, "not an http or https URL"},
    };
    for (const auto& c : cases) {
        Collector collector;
        // The steady clock is unaffected by changes to the system time, so the measured span is
        // real.
        auto started = std::chrono::steady_clock::now();
        auto status = http_get_stream(get(c.url), collector);
        ASSERT_FALSE(status) << c.url;
        EXPECT_EQ(status.error().stage, c.stage) << c.url << ": " << status.error().text;
        EXPECT_NE(status.error().text.find(c.text_part), std::string::npos)
            << c.url << ": " << status.error().text;
        EXPECT_FALSE(status.error().text.empty()) << c.url;
        // The stalled body ends by the stall limit, not by ctest's timeout.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << c.url;
    }
}

TEST(HttpClient, TheOverallLimitEndsASlowTransfer) {
    HttpRequest request = get(server("MERIVANE_HTTP_URL") + "/pdf/slow?delay=3");
    // Well above the server's delay of 3 s, so the stall limit cannot be what ends this transfer.
    request.stall_timeout = std::chrono::seconds(20);
    request.total_timeout = std::chrono::seconds(1);
    Collector collector;
    auto status = http_get_stream(request, collector);
    ASSERT_FALSE(status) << "a transfer of 3 s passed a limit of 1 s";
    // The limit may run out before or during the body, so either stage is accepted. Only the
    // receiver is ruled out, since it refused nothing.
    EXPECT_NE(status.error().stage, HttpStage::receiver);
}

TEST(HttpClient, TheReceiverCanRefuseTheResponse) {
    Collector collector;
    collector.refuse = "下载 PDF 失败，HTTP 404 Not Found";
    auto status = http_get_stream(get(server("MERIVANE_HTTP_URL") + "/status/404"), collector);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().stage, HttpStage::receiver);
    EXPECT_EQ(status.error().text, *collector.refuse);
    // Refusing in on_response ends the transfer before on_body is called.
    EXPECT_TRUE(collector.body.empty());
}

// The update server serves a package signed by the real minisign tool (see run_under_wine.py).
class UpdateDownload : public ::testing::Test {
  protected:
    // If the variable is unset, fixture names are looked up in the working directory, and
    // read_file throws on the first one it cannot open.
    fs::path fixtures = test::env("MERIVANE_FIXTURES").value_or("");
    std::string base = server("MERIVANE_UPDATE_URL");

    MinisignPublicKey key(const char* name) {
        auto parsed = MinisignPublicKey::parse(test::read_file(fixtures / name));
        EXPECT_TRUE(parsed) << parsed.error().text;
        return *parsed;
    }
    // The argument is the file name without its ending: "prehashed" reads prehashed.minisig. Each
    // call parses the file again, so a test can edit its result without affecting later checks.
    MinisignSignature signature(const char* kind) {
        auto parsed =
            MinisignSignature::parse(test::read_file(fixtures / (std::string(kind) + ".minisig")));
        EXPECT_TRUE(parsed) << parsed.error().text;
        return *parsed;
    }
};

// A view of the string's memory, so the string must stay alive and unchanged while the span is in
// use.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST_F(UpdateDownload, AMovedPackageArrivesWholeAndVerifies) {
    Collector collector;
    HttpRequest request = get(base + "/moved");
    auto status = http_get_stream(request, collector);
    ASSERT_TRUE(status) << status.error().text;
    EXPECT_EQ(*status, 200);
    // A byte-for-byte comparison, so a shortened body or one mixed with the redirect's own would
    // fail before any signature is checked.
    EXPECT_EQ(collector.body, test::read_file(fixtures / "package"));

    // The real tool's signature verifies; a changed package or trusted comment does not.
    auto verified = minisign_verify(key("test.pub"), signature("prehashed"), bytes(collector.body));
    EXPECT_TRUE(verified) << verified.error().text;
    std::string changed = collector.body;
    // Flips one bit in the middle and leaves the length alone, so only a check of the content can
    // notice it.
    changed[changed.size() / 2] ^= 0x01;
    auto refused = minisign_verify(key("test.pub"), signature("prehashed"), bytes(changed));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text,
              "the package signature is not valid for the configured public key");
    auto edited = signature("prehashed");
    // In minisign a second signature covers the trusted comment. The package still matches here,
    // so the error has to name the comment.
    edited.trusted_comment += " ";
    auto comment = minisign_verify(key("test.pub"), edited, bytes(collector.body));
    ASSERT_FALSE(comment);
    EXPECT_EQ(comment.error().text, "the trusted comment of the package signature is not valid");

    // The legacy format: a small file verifies, this package is too large for it.
    std::string small = test::read_file(fixtures / "small");
    EXPECT_TRUE(minisign_verify(key("test.pub"), signature("small-legacy"), bytes(small)));
    // One changed bit shows that the legacy check above passed on the content, not merely because
    // the format was accepted.
    small[0] ^= 0x01;
    EXPECT_FALSE(minisign_verify(key("test.pub"), signature("small-legacy"), bytes(small)));
    // Legacy signatures cover the file itself rather than a hash of it. The refusal concerns size
    // and format, so its message differs from that of a bad signature.
    auto legacy = minisign_verify(key("test.pub"), signature("legacy"), bytes(collector.body));
    ASSERT_FALSE(legacy);
    EXPECT_NE(legacy.error().text.find("legacy minisign format"), std::string::npos);

    // A signature made with a different key gets its own message. The check with other.pub below
    // shows that the signature itself is sound.
    auto other = minisign_verify(key("test.pub"), signature("other"), bytes(collector.body));
    ASSERT_FALSE(other);
    EXPECT_NE(other.error().text.find("not with the configured key"), std::string::npos);
    EXPECT_TRUE(minisign_verify(key("other.pub"), signature("other"), bytes(collector.body)));

    // The server saw our Accept and User-Agent on every request of the redirect chain.
    std::ifstream log(fixtures / "requests.jsonl");
    std::string line;
    std::vector<std::string> paths;
    while (std::getline(log, line)) {
        // The last argument turns exceptions off: a line that is not valid JSON, such as one cut
        // short, comes back as discarded and is skipped.
        auto entry = nlohmann::json::parse(line, nullptr, false);
        if (entry.is_discarded()) continue;
        paths.push_back(entry.value("path", ""));
        // Checked on each readable entry, so any other request in this log must carry the same
        // headers, which get() ensures for this fixture's tests.
        EXPECT_EQ(entry.value("accept", ""), request.accept);
        EXPECT_EQ(entry.value("user_agent", ""), request.user_agent);
    }
    // Both hops must be in the log. Without these two checks an empty log would pass, since the
    // loop would compare nothing.
    EXPECT_NE(std::find(paths.begin(), paths.end(), "/moved"), paths.end());
    EXPECT_NE(std::find(paths.begin(), paths.end(), "/package"), paths.end());
}

TEST_F(UpdateDownload, AMissingPackageIsA404WithItsBody) {
    Collector collector;
    auto status = http_get_stream(get(base + "/gone"), collector);
    ASSERT_TRUE(status) << status.error().text;
    EXPECT_EQ(*status, 404);
    // The receiver accepted the status, so the body of the 404 is delivered like any other.
    EXPECT_EQ(collector.body, "no such package");
    EXPECT_EQ(http_status_text(*status), "404 Not Found");
}

}  // namespace
}  // namespace merivane::platform
