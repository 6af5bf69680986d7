// The bridge served for real on loopback and driven by real WebSocket clients.

#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>
#include <atomic>
#include <future>
#include <thread>

#include "platform/folders.hpp"
#include "support/other_account.hpp"
#include "support/ws_client.hpp"
#include "test_support.hpp"

namespace merivane::testing {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// Compared with the received text byte for byte, so the order of the members and the lack of
// spaces count. The empty list is what a test bridge without printers greets with.
constexpr const char* kEmptyGreeting = R"({"data":[],"type":"printerList"})";

// A probe request whose reply nothing else produces: every test folder below is measured
// against it to show that a request before it got no reply of its own.
constexpr const char* kProbe = R"({"directory":"probe","type":"getDirectorySize"})";
// 4242 is the size of the one file prepare_probe writes; the two must change together, and no
// other folder in these tests may add up to it.
constexpr const char* kProbeReply = R"({"data":4242,"type":"getDirectorySize"})";

// The user's private base folder below the scratch temp folder, as the bridge sees it.
fs::path temp_dir() {
    // Resolved on the first call and kept for the rest of the process, so every test works below
    // the same folder.
    static const fs::path base = *platform::print_base_folder(test_config().identifier);
    return base;
}

// Can be called again and again: an existing folder is accepted and the file is written anew with
// the same size.
void prepare_probe() {
    fs::create_directories(temp_dir() / "probe");
    write_file(temp_dir() / "probe" / "size", 4242);
}

// A client that has completed the handshake and read the greeting.
std::unique_ptr<WsClient> greeted_client(std::uint16_t port, std::string* greeting = nullptr) {
    // Reading the greeting here means that the caller's next read belongs to the caller's own
    // request.
    auto client = std::make_unique<WsClient>(port);
    auto connected = client->connect();
    EXPECT_TRUE(connected) << connected.error;
    // An ASSERT cannot be used in a function that returns a value, so a failed connect is recorded
    // by EXPECT and told to the caller as null; callers check the pointer before they use it.
    if (!connected) return nullptr;
    auto first = client->read();
    EXPECT_TRUE(first) << first.error;
    if (greeting) *greeting = first.text;
    return client;
}

// A plain TCP connection for what a WebSocket client would never send.
class RawConnection {
  public:
    explicit RawConnection(std::uint16_t port) : m_socket(m_io) {
        // This overload of connect throws when it fails, so an object that exists is connected.
        m_socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
        // The limit works on recv called on the native handle, which is why the reads below call
        // recv themselves: after 10 s without a byte it returns -1 instead of blocking for good.
        timeval tv{10, 0};
        setsockopt(m_socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    // The server may close before it has read everything; that is not an error here.
    void send(std::string_view bytes) {
        boost::system::error_code ec;
        // asio::write goes on until every byte is handed over or an error ends it; the error is
        // dropped.
        asio::write(m_socket, asio::buffer(bytes), ec);
    }
    // Everything the server sends until it closes the connection (or 10 s pass).
    std::string read_until_closed() {
        std::string out;
        char chunk[4096];
        for (;;) {
            ssize_t n = ::recv(m_socket.native_handle(), chunk, sizeof chunk, 0);
            if (n <= 0) {
                // 0 is an orderly end. A reset counts as closed as well, because a server that
                // closes with input still unread can cause one. A timeout leaves another errno and
                // so m_closed false, which lets closed() tell "ended by the server" from "still
                // open after 10 s".
                m_closed = n == 0 || errno == ECONNRESET;
                return out;
            }
            out.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Reads until `marker` has arrived.
    std::string read_until(std::string_view marker) {
        std::string out;
        char c;
        while (out.find(marker) == std::string::npos) {
            // One byte at a time, so nothing behind the marker is taken from the socket and a
            // later read still finds it. When the connection ends or the time runs out, the caller
            // gets what came so far, without the marker.
            if (::recv(m_socket.native_handle(), &c, 1, 0) != 1) break;
            out.push_back(c);
        }
        return out;
    }
    // Has a meaning only after read_until_closed; read_until does not set it, even when it stops
    // because the connection ended.
    bool closed() const { return m_closed; }
    // Closes with a reset instead of an orderly end.
    void reset() {
        // Lingering switched on with zero seconds makes close discard what is unsent and send a
        // reset.
        linger option{1, 0};
        setsockopt(m_socket.native_handle(), SOL_SOCKET, SO_LINGER, &option, sizeof option);
        boost::system::error_code ec;
        m_socket.close(ec);
    }

  private:
    // Declared before the socket because the socket is built on it and must be destroyed first.
    asio::io_context m_io;
    tcp::socket m_socket;
    bool m_closed = false;
};

// The smallest upgrade request written by hand, without an Origin. The key can be the same each
// time because the callers look only at the status line of the response, not at the accept value
// computed from the key.
std::string upgrade_request(std::uint16_t port) {
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// Checks that a client still gets answers: the probe round trip.
void expect_served(WsClient& client) {
    // Made again here because the test may have changed the folders since SetUp.
    prepare_probe();
    // A failed ASSERT leaves only this helper; the calling test goes on after it.
    ASSERT_TRUE(client.send(kProbe));
    auto reply = client.read();
    ASSERT_TRUE(reply) << reply.error;
    EXPECT_EQ(reply.text, kProbeReply);
}

// Shows that the server still accepts and answers after whatever the test did to it: a fresh
// connection goes through handshake, greeting and one request.
void expect_new_connection_served(std::uint16_t port) {
    std::string greeting;
    auto client = greeted_client(port, &greeting);
    ASSERT_TRUE(client);
    EXPECT_EQ(greeting, kEmptyGreeting);
    expect_served(*client);
}

// Each test gets a fixture object of its own and with it a bridge of its own. The bridge is a
// member, so it is already running when SetUp makes the probe folder; the folders outlive it and
// are shared by all tests.
class Bridge : public ::testing::Test {
  protected:
    void SetUp() override { prepare_probe(); }
    TestBridge m_bridge;
};

TEST_F(Bridge, TheGreetingComesFirstAndAlone) {
    // Written out instead of calling greeted_client because the kind of frame is checked too,
    // which that helper does not hand on.
    auto client = std::make_unique<WsClient>(m_bridge.port());
    ASSERT_TRUE(client->connect());
    auto greeting = client->read();
    ASSERT_TRUE(greeting) << greeting.error;
    EXPECT_TRUE(greeting.text_frame);
    EXPECT_EQ(greeting.text, kEmptyGreeting);
    // Nothing else is waiting: the next message is the reply to the next request.
    expect_served(*client);
}

// The exact reply to each request, or none. A request without reply is followed by the probe,
// whose reply then comes first.
TEST_F(Bridge, RequestsGetTheirExactReplies) {
    // Starts without this folder; the cases that name no usable directory expect a size of 0.
    fs::remove_all(temp_dir() / "taviroprint");
    fs::create_directories(temp_dir() / "measured" / "sub");
    write_file(temp_dir() / "measured" / "job.pdf", 1000);
    // These 5000 bytes must not be counted: the replies below say 1000, not 6000, so only files
    // directly in the folder add to its size.
    write_file(temp_dir() / "measured" / "sub" / "inner.pdf", 5000);
    // 600 arrays inside one another. This is well-formed JSON, yet the case that uses it expects
    // no reply, so nesting this deep makes a request count as not understood.
    std::string deep = std::string(600, '[') + std::string(600, ']');

    // Without a reply only the probe's answer is expected; with one, the text must match exactly,
    // member order and escapes included.
    struct Case {
        std::string request;
        std::optional<std::string> reply;
    };
    // Run in order on one connection, so each case finds the folders as the earlier ones left
    // them. "measured" still has to give 1000 after the clearCache cases, and the probe 4242, so
    // clearing the cache must leave both alone. The printPdf cases all end at the checks of their
    // data.
    std::vector<Case> cases = {
        // Not understood: no reply.
        {"hello", std::nullopt},
        {"", std::nullopt},
        {"[1,2]", std::nullopt},
        {R"("getDirectorySize")", std::nullopt},
        {R"({"data":1})", std::nullopt},
        {R"({"type":42})", std::nullopt},
        {R"({"type":null})", std::nullopt},
        {R"({"type":"GetDirectorySize"})", std::nullopt},
        {R"({"type":"getDirectorySize "})", std::nullopt},
        {R"({"type":"printerList"})", std::nullopt},
        {R"({"type":"clearCacheSuccess"})", std::nullopt},
        {R"({"type":"clearCache"} x)", std::nullopt},
        {R"({"type":"clearCache")", std::nullopt},
        {R"({"type":"clearCache","data":)" + deep + "}", std::nullopt},
        // Measuring.
        {R"({"type":"getDirectorySize"})", R"({"data":0,"type":"getDirectorySize"})"},
        {R"({"type":"getDirectorySize","data":{"directory":"measured"}})",
         R"({"data":0,"type":"getDirectorySize"})"},
        {R"({"type":"getDirectorySize","directory":7})", R"({"data":0,"type":"getDirectorySize"})"},
        {R"({"type":"getDirectorySize","directory":"measured"})",
         R"({"data":1000,"type":"getDirectorySize"})"},
        {R"(  {"directory":"measured","type":"getDirectorySize","extra":[1]}  )",
         R"({"data":1000,"type":"getDirectorySize"})"},
        {R"({"type":"getDirectorySize","directory":"no-such-folder"})",
         R"({"data":0,"type":"getDirectorySize"})"},
        // Names that are not one plain name; the reply quotes them as received, non-ASCII as
        // UTF-8 and control characters escaped.
        {R"({"type":"getDirectorySize","directory":".."})",
         R"({"message":"非法的目录名: ..","type":"error"})"},
        {R"({"type":"getDirectorySize","directory":"a/b"})",
         R"({"message":"非法的目录名: a/b","type":"error"})"},
        {R"({"type":"getDirectorySize","directory":"a\\b"})",
         R"({"message":"非法的目录名: a\\b","type":"error"})"},
        {R"({"type":"getDirectorySize","directory":"C:"})",
         R"({"message":"非法的目录名: C:","type":"error"})"},
        {R"({"type":"getDirectorySize","directory":""})",
         R"({"message":"非法的目录名: ","type":"error"})"},
        {R"({"type":"getDirectorySize","directory":"."})",
         R"({"message":"非法的目录名: .","type":"error"})"},
        {R"({"type":"getDirectorySize","directory":" "})",
         R"({"message":"非法的目录名:  ","type":"error"})"},
        {R"({"type":"getDirectorySize","directory":"\u6253\u5370/\"\u0001"})",
         R"({"message":"非法的目录名: 打印/\"\u0001","type":"error"})"},
        {R"({"type":"getDirectorySize","directory":"\\\t\n\u007f\u00e9\/."})",
         "{\"message\":\"非法的目录名: \\\\\\t\\n\x7f\u00e9/.\",\"type\":\"error\"}"},
        {R"({"type":"clearDirectory","directory":"C:x"})",
         R"({"message":"非法的目录名: C:x","type":"error"})"},
        // Clearing.
        {R"({"type":"clearDirectory","directory":"no-such-folder"})",
         R"({"type":"clearDirectory"})"},
        {R"({"type":"clearCache","data":1})", R"({"type":"clearCacheSuccess"})"},
        {R"({"type":"nope","type":"clearCache"})", R"({"type":"clearCacheSuccess"})"},
        // Members given twice count as the document has them: the last one; members of
        // nested objects are not the request's own.
        {R"({"type":"clearCache","type":7})", std::nullopt},
        {R"({"type":"clearCache","type":{"type":"clearCache"}})", std::nullopt},
        {R"({"type":"getDirectorySize","directory":"measured","directory":5})",
         R"({"data":0,"type":"getDirectorySize"})"},
        {R"({"type":"getDirectorySize","directory":["a"],"directory":"measured"})",
         R"({"data":1000,"type":"getDirectorySize"})"},
        {R"({"x":{"type":"clearCache","directory":"measured"},"type":"getDirectorySize"})",
         R"({"data":0,"type":"getDirectorySize"})"},
        // Printing: the request's own checks.
        {R"({"type":"printPdf"})", R"({"data":"缺少 printPdf 数据","type":"printError"})"},
        {R"({"type":"printPdf","data":null})", R"({"data":"缺少 pdfUrl","type":"printError"})"},
        {R"({"type":"printPdf","data":{"pdfUrl":""}})",
         R"({"data":"缺少 pdfUrl","type":"printError"})"},
        {R"({"data":{"pdfUrl":"","printerOptions":[{"a":[null]}]},"type":"printPdf"})",
         R"({"data":"缺少 pdfUrl","type":"printError"})"},
        {R"({"type":"printPdf","data":{"pdfUrl":"http://127.0.0.1:1/a","printerDirectory":"a/b"}})",
         R"({"data":"非法的目录名: a/b","type":"directoryCreationError"})"},
        {R"({"type":"printPdf","data":{"pdfUrl":"http://127.0.0.1:1/a","printerDirectory":"a/b"},"data":[]})",
         R"({"data":"缺少 pdfUrl","type":"printError"})"},
        // Inside "data" too the last of a member given twice wins, and members of nested
        // objects and arrays stay where they are.
        {R"({"type":"printPdf","data":{"pdfUrl":"http://127.0.0.1:1/a","pdfUrl":""}})",
         R"({"data":"缺少 pdfUrl","type":"printError"})"},
        {R"({"type":"printPdf","data":{"x":{"pdfUrl":""},"y":[{"pdfUrl":""},[null]],)"
         R"("pdfUrl":"http://127.0.0.1:1/a","printerDirectory":"a/b"}})",
         R"({"data":"非法的目录名: a/b","type":"directoryCreationError"})"},
    };

    auto client = greeted_client(m_bridge.port());
    ASSERT_TRUE(client);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        ASSERT_TRUE(client->send(c.request));
        // Sent after every case, before anything is read. Because requests are answered in order,
        // a reply that should not exist, or a second one, would be read in place of the probe's
        // and fail the comparison.
        ASSERT_TRUE(client->send(kProbe));
        if (c.reply) {
            auto reply = client->read();
            ASSERT_TRUE(reply) << reply.error;
            EXPECT_TRUE(reply.text_frame);
            EXPECT_EQ(reply.text, *c.reply);
        }
        auto probe = client->read();
        ASSERT_TRUE(probe) << probe.error;
        EXPECT_EQ(probe.text, kProbeReply);
    }
}

TEST_F(Bridge, ClearDirectoryEmptiesTheNamedFolderOnly) {
    fs::path folder = temp_dir() / "to-clear";
    fs::create_directories(folder / "sub");
    write_file(folder / "job.pdf", 1000);
    write_file(folder / "sub" / "inner.pdf", 5000);
    fs::path outside = make_scratch_dir("outside");
    write_file(outside / "keep", 1);
    // The link must be removed as an entry and not followed: the file behind it has to survive the
    // clearing.
    fs::create_directory_symlink(outside, folder / "link");

    auto client = greeted_client(m_bridge.port());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(R"({"type":"getDirectorySize","directory":"to-clear"})"));
    // Neither the 5000 bytes in "sub" nor the one byte behind the link is part of the size.
    EXPECT_EQ(client->read().text, R"({"data":1000,"type":"getDirectorySize"})");
    ASSERT_TRUE(client->send(R"({"type":"clearDirectory","directory":"to-clear"})"));
    EXPECT_EQ(client->read().text, R"({"type":"clearDirectory"})");
    // The folder itself stays; only what it holds goes, the subfolder with its file included.
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_TRUE(fs::exists(outside / "keep"));
}

TEST_F(Bridge, BinaryFramesAndPingsGetNoReplyAndKeepTheConnection) {
    auto client = greeted_client(m_bridge.port());
    ASSERT_TRUE(client);
    // The same request in a text frame would get "clearCacheSuccess". Here the first message that
    // expect_served reads must already be the probe's reply.
    ASSERT_TRUE(client->send(R"({"type":"clearCache"})", /*binary=*/true));
    ASSERT_TRUE(client->ping());
    expect_served(*client);
}

// Without a print service the capabilities request is answered with one "error" message that
// says why, and the connection goes on.
TEST_F(Bridge, CapabilitiesWithoutAPrintServiceAreOneError) {
    auto client = greeted_client(m_bridge.port());
    ASSERT_TRUE(client);
    // Asking for the default and asking for a named printer must fail in the same way, and the
    // second request shows that the first error did not end the connection.
    for (const char* request : {R"({"type":"getPrinterCapabilities"})",
                                R"({"type":"getPrinterCapabilities","printer":"lab"})"}) {
        ASSERT_TRUE(client->send(request));
        auto reply = client->read();
        ASSERT_TRUE(reply) << reply.error;
        // The last argument turns exceptions off: a reply that is not JSON gives a discarded
        // value, which the is_object check then reports.
        auto message = nlohmann::json::parse(reply.text, nullptr, false);
        ASSERT_TRUE(message.is_object()) << reply.text;
        // Exactly "type" and "message"; an additional member would be a change of the protocol.
        EXPECT_EQ(message.size(), 2u) << reply.text;
        EXPECT_EQ(message["type"], "error") << reply.text;
        EXPECT_TRUE(message["message"].get<std::string>().starts_with("CUPS 错误: ")) << reply.text;
    }
    expect_served(*client);
}

TEST_F(Bridge, RequestsSentBackToBackAreAnsweredInOrder) {
    for (int i = 0; i < 10; ++i) {
        fs::create_directories(temp_dir() / ("order" + std::to_string(i)));
        // Each folder has its own size, 100 to 109, so a reply tells which request it belongs to:
        // "order3" must give 103.
        write_file(temp_dir() / ("order" + std::to_string(i)) / "f", 100 + i);
    }
    auto client = greeted_client(m_bridge.port());
    ASSERT_TRUE(client);
    // All 50 requests are sent before the first reply is read, so the server has several of them
    // waiting at a time.
    for (int round = 0; round < 5; ++round)
        for (int i = 0; i < 10; ++i)
            ASSERT_TRUE(client->send(R"({"type":"getDirectorySize","directory":"order)" +
                                     std::to_string(i) + "\"}"));
    for (int round = 0; round < 5; ++round)
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(client->read().text,
                      R"({"data":)" + std::to_string(100 + i) + R"(,"type":"getDirectorySize"})");
}

TEST_F(Bridge, ASlowRequestOnOneConnectionDoesNotDelayAnother) {
    // Clearing twenty thousand files takes far longer than a round trip.
    fs::path big = temp_dir() / "slow";
    fs::create_directories(big);
    // The files are empty because only their number makes the clearing slow.
    for (int i = 0; i < 20000; ++i) write_file(big / ("f" + std::to_string(i)), 0);

    // Both connections are greeted before the slow request is sent, so no handshake has to compete
    // with it.
    auto slow = greeted_client(m_bridge.port());
    auto quick = greeted_client(m_bridge.port());
    ASSERT_TRUE(slow && quick);
    ASSERT_TRUE(slow->send(R"({"type":"clearDirectory","directory":"slow"})"));
    // Once the slow request is running, the other connection is answered at once, while the
    // slow one still works.
    auto deadline = std::chrono::steady_clock::now() + kTestDeadline;
    // The first file being gone proves that the clearing runs; a successful send alone would not
    // show that the server has begun.
    while (fs::exists(big / "f0")) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the slow request never started";
        std::this_thread::sleep_for(1ms);
    }
    expect_served(*quick);
    expect_served(*quick);
    // Files that are still there prove that both probe replies came while the other request was at
    // work, and not after it.
    EXPECT_FALSE(fs::is_empty(big)) << "the slow request ended before the quick one was answered";
    // Given more time than the other reads because the rest of the twenty thousand files has to go
    // first.
    auto done = slow->read(60s);
    EXPECT_EQ(done.text, R"({"type":"clearDirectory"})");
}

TEST_F(Bridge, SendsFromManyTasksArriveWholeAndInTheirOrder) {
    auto client = greeted_client(m_bridge.port());
    ASSERT_TRUE(client);
    // Taken right after this client connected, so that what is sent through it arrives at
    // `client`.
    SenderHandle sender = m_bridge.last_sender();
    ASSERT_TRUE(sender);

    // Several tasks send at once, some messages large, while the page's own requests are
    // answered in between; each message arrives whole, each task's in the order it sent them,
    // and every request gets its reply.
    constexpr int kTasks = 8;
    constexpr int kEach = 40;
    constexpr int kRequests = 30;
    // Atomic because the tasks run on the threads of the runtime and can count at the same time.
    std::atomic<int> failures = 0;
    for (int task = 0; task < kTasks; ++task) {
        // What the coroutine needs is passed as arguments, not captured: arguments live in the
        // coroutine's frame, while the lambda object is a temporary that is gone when this
        // statement ends.
        asio::co_spawn(
            m_bridge.runtime().io(),
            [](SenderHandle sender, int task, std::atomic<int>& failures) -> asio::awaitable<void> {
                for (int i = 0; i < kEach; ++i) {
                    // The text is 0 to 300000 characters long, by i % 7: i = 6 gives 300000, i = 7
                    // gives 0 again. Each task repeats a letter of its own ('a' for task 0, 'c'
                    // for task 2), so a message mixed with another task's would show.
                    nlohmann::json message = {
                        {"type", "test"},
                        {"data", {{"task", task}, {"i", i}}},
                        {"message", std::string((i % 7) * 50000, 'a' + task)}};
                    // Waiting for one send before starting the next is what fixes the order within
                    // a task; between tasks there is none.
                    if (!co_await send_message(sender, message)) ++failures;
                }
            }(sender, task, failures),
            asio::detached);
    }
    prepare_probe();
    for (int n = 0; n < kRequests; ++n) ASSERT_TRUE(client->send(kProbe));
    // For each task, the number its next message must carry.
    std::vector<int> next(kTasks, 0);
    int replies = 0;
    // 8 * 40 messages of the tasks and 30 probe replies, 350 in all, in whatever mixture they
    // arrive.
    for (int n = 0; n < kTasks * kEach + kRequests; ++n) {
        auto message = client->read();
        ASSERT_TRUE(message) << message.error;
        if (message.text == kProbeReply) {
            ++replies;
            continue;
        }
        auto json = nlohmann::json::parse(message.text, nullptr, false);
        ASSERT_TRUE(json.is_object()) << message.text.substr(0, 100);
        int task = json["data"]["task"];
        int i = json["data"]["i"];
        // The first message of a task must carry 0, the next 1 and so on, so a message that is
        // lost, doubled or overtaken fails here.
        EXPECT_EQ(i, next[task]++);
        EXPECT_EQ(json["message"], std::string((i % 7) * 50000, 'a' + task));
    }
    EXPECT_EQ(replies, kRequests);
    EXPECT_EQ(failures, 0);
    // Its first read must be the probe's reply, which also shows that no surplus message is
    // waiting.
    expect_served(*client);
}

TEST_F(Bridge, SendingAfterTheConnectionClosedFailsAtOnce) {
    auto client = greeted_client(m_bridge.port());
    ASSERT_TRUE(client);
    SenderHandle sender = m_bridge.last_sender();
    ASSERT_TRUE(sender);
    ASSERT_TRUE(client->close());
    client.reset();
    // The sender stays usable: sends fail instead of hanging.
    Result<void> sent;
    // `sent` starts out as a success so that the loop is entered. The server may learn of the
    // close a little later than the client, so a send that still succeeds is tried again, up to 50
    // times with 20 ms between, about a second in all.
    for (int i = 0; i < 50 && sent; ++i) {
        sent = run_on(m_bridge.runtime(), send_message(sender, {{"type", "late"}}));
        if (sent) std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(sent);
}

TEST_F(Bridge, ClosingOrDroppingAConnectionWritesNoConsoleLine) {
    // Descriptor 2, the error output, captured before the first connection so that no line is
    // missed.
    CapturedOutput err(2);
    {
        auto client = greeted_client(m_bridge.port());
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->close());
    }
    {
        auto client = greeted_client(m_bridge.port());
        ASSERT_TRUE(client);
        client->drop();
    }
    {
        // Gone in the middle of a reply.
        auto client = greeted_client(m_bridge.port());
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->send(kProbe));
        client->drop();
    }
    expect_new_connection_served(m_bridge.port());
    // A line that must not come cannot be waited for, so the server gets a moment to write one
    // before the output is checked.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(err.text(), "");
}

TEST_F(Bridge, APlainHttpRequestFailsTheHandshakeWithOneLine) {
    CapturedOutput err(2);
    RawConnection raw(m_bridge.port());
    // A valid request without any of the upgrade headers.
    raw.send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_bridge.port()) + "\r\n\r\n");
    std::string response = raw.read_until_closed();
    EXPECT_TRUE(response.starts_with("HTTP/1.1 400")) << response;
    EXPECT_TRUE(raw.closed());
    // The line may be written after the response has gone out, so it is waited for and not read at
    // once.
    ASSERT_TRUE(err.wait_for("\n"));
    std::string line = err.text();
    EXPECT_TRUE(line.starts_with("[taviro] ws connection error: ")) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    expect_new_connection_served(m_bridge.port());
}

TEST_F(Bridge, AGreetingThatCannotBeSentWritesOneLine) {
    // The greeting waits until the client is gone (with a reset) after the handshake, so its
    // write meets the reset every time.
    auto gone = std::make_shared<std::promise<void>>();
    // A shared future can be copied into the hook below, which a plain future cannot.
    std::shared_future<void> gone_future = gone->get_future().share();
    auto holds = std::make_shared<std::atomic<int>>(0);
    // Called for every greeting, but only the first waits: fetch_add returns the count before it,
    // 0 just once. The new connection at the end of the test is greeted without delay. The wait is
    // limited so that a test that stops early does not hold the bridge for good.
    m_bridge.hold_greetings([gone_future, holds] {
        if (holds->fetch_add(1) == 0) gone_future.wait_for(std::chrono::seconds(10));
    });
    CapturedOutput err(2);
    {
        RawConnection raw(m_bridge.port());
        raw.send(upgrade_request(m_bridge.port()));
        // Reads only to the end of the response head: the handshake is done while the greeting is
        // still held back.
        ASSERT_TRUE(raw.read_until("\r\n\r\n").starts_with("HTTP/1.1 101"));
        raw.reset();
    }
    // Only after the reset; the other way round the greeting could be written while the client is
    // still there.
    gone->set_value();
    ASSERT_TRUE(err.wait_for("\n"));
    std::string line = err.text();
    EXPECT_TRUE(line.starts_with("[taviro] ws connection error: ")) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    expect_new_connection_served(m_bridge.port());
}

TEST_F(Bridge, OriginsAndHostsThatAreNotAllowedGetA403) {
    struct Case {
        WsClient::Options options;
        bool allowed;
    };
    std::string port = std::to_string(m_bridge.port());
    // The refused origins each differ from the first allowed one in a single part: the port, the
    // scheme, or a tail behind the port that a mere prefix comparison would accept. A missing
    // Origin is allowed. A Host must name this machine and the bridge's real port, so the last
    // case is allowed only if the bridge happens to listen on 16888.
    std::vector<Case> cases = {
        {{.host = "", .origin = "http://127.0.0.1:18080"}, true},
        {{.host = "localhost:" + port, .origin = "merivane://localhost"}, true},
        {{.host = "[::1]:" + port, .origin = std::nullopt}, true},
        {{.host = "", .origin = "http://127.0.0.1:18081"}, false},
        {{.host = "", .origin = "https://127.0.0.1:18080"}, false},
        {{.host = "", .origin = "http://127.0.0.1:18080.evil.example"}, false},
        {{.host = "", .origin = "null"}, false},
        {{.host = "evil.example:" + port, .origin = std::nullopt}, false},
        {{.host = "127.0.0.1:16888", .origin = std::nullopt}, m_bridge.port() == 16888},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.host + " " + c.options.origin.value_or("(no origin)"));
        // A new capture for each case, so that wait_for cannot be satisfied by the line of an
        // earlier one.
        CapturedOutput err(2);
        WsClient client(m_bridge.port());
        auto connected = client.connect(c.options);
        if (c.allowed) {
            ASSERT_TRUE(connected) << connected.error;
            EXPECT_EQ(client.read().text, kEmptyGreeting);
        } else {
            EXPECT_FALSE(connected);
            EXPECT_EQ(client.handshake_status(), 403u);
            ASSERT_TRUE(err.wait_for("\n"));
            EXPECT_TRUE(err.text().starts_with("[taviro] ws connection error: handshake refused"))
                << err.text();
        }
    }
}

TEST_F(Bridge, OnlyTheAccountThatRunsTheClientIsServed) {
    if (!OtherAccountTool::can_switch()) GTEST_SKIP() << "needs root and setpriv to be nobody";
    std::string port = std::to_string(m_bridge.port());
    {
        CapturedOutput err(2);
        // The same tool under the test's own account gets through, so the refusals below come from
        // the account and not from what the tool sends.
        OtherAccountTool own(Account::own, {"handshake", port});
        EXPECT_EQ(own.first_line(), "HTTP/1.1 101 Switching Protocols");
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(err.text(), "");
    }
    // The same client as another account; and one that sends nothing at all gets the same
    // answer, which depends on nothing the connection sends.
    for (const char* mode : {"handshake", "silent"}) {
        SCOPED_TRACE(mode);
        CapturedOutput err(2);
        OtherAccountTool other(Account::nobody, {mode, port});
        EXPECT_EQ(other.first_line(), "HTTP/1.1 403 Forbidden");
        ASSERT_TRUE(err.wait_for("\n"));
        // The whole output is compared, so the refusal writes this one line and nothing more.
        EXPECT_EQ(err.text(),
                  "[taviro] ws connection error: handshake refused: the connecting process runs "
                  "as another account: nobody (uid 65534)\n");
    }
    expect_new_connection_served(m_bridge.port());
}

TEST_F(Bridge, BadInputEndsOnlyItsOwnConnection) {
    // Stays open through all the blocks below and is asked only at the end, which shows that none
    // of them reached beyond its own connection.
    auto bystander = greeted_client(m_bridge.port());
    ASSERT_TRUE(bystander);

    {
        // Invalid UTF-8 in a text frame is a protocol error.
        auto client = greeted_client(m_bridge.port());
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->send("{\"type\":\"clear\xff\xfe\"}"));
        auto reply = client->read();
        EXPECT_FALSE(reply);
        // A read that fails without timing out means that the server ended the connection; one
        // that merely stayed silent would time out.
        EXPECT_FALSE(reply.timed_out);
    }
    {
        // A message over 64 MiB.
        auto client = greeted_client(m_bridge.port());
        ASSERT_TRUE(client);
        // One byte more than the limit. The result is not checked because the server may end the
        // connection before everything is sent.
        client->send(std::string(64 * 1024 * 1024 + 1, ' '));
        auto reply = client->read();
        EXPECT_FALSE(reply);
        EXPECT_FALSE(reply.timed_out);
    }
    {
        // An unmasked client frame.
        RawConnection raw(m_bridge.port());
        raw.send(upgrade_request(m_bridge.port()));
        std::string head = raw.read_until("\r\n\r\n");
        ASSERT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
        // The length is given explicitly: two header bytes and the five of "hello". The first byte
        // marks a complete text frame; the second is the length 5 with the mask bit, which a
        // client must set, left clear.
        raw.send(std::string("\x81\x05hello", 7));
        raw.read_until_closed();
        EXPECT_TRUE(raw.closed());
    }
    {
        // Connects and never speaks; meanwhile everyone else is served.
        RawConnection silent(m_bridge.port());
        expect_new_connection_served(m_bridge.port());
    }
    {
        // A request line with a huge header.
        RawConnection raw(m_bridge.port());
        raw.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(100000, 'a') +
                 "\r\n\r\n");
        // What the server answers, if anything, is left open; only the end of the connection
        // counts.
        raw.read_until_closed();
        EXPECT_TRUE(raw.closed());
    }
    expect_served(*bystander);
    expect_new_connection_served(m_bridge.port());
}

TEST_F(Bridge, ALargeRequestWithinTheLimitIsHandled) {
    auto client = greeted_client(m_bridge.port());
    ASSERT_TRUE(client);
    // Half the 64 MiB limit, in a member that the request does not use, so the reply is the plain
    // probe's.
    std::string request = R"({"type":"getDirectorySize","directory":"probe","padding":")" +
                          std::string(32 * 1024 * 1024, 'p') + "\"}";
    ASSERT_TRUE(client->send(request));
    EXPECT_EQ(client->read(30s).text, kProbeReply);
}

// Runs a bridge on 127.0.0.1:`port` until it ends (at once, when the port is taken).
Result<void> serve_on_loopback(std::uint16_t port) {
    Runtime runtime(2);
    auto app = make_headless_app(std::make_shared<HeadlessShell>(), test_config());
    BridgeListenOptions options;
    options.endpoint = tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    // run_on waits for the server to end, which keeps `app` and `options` alive as long as it
    // needs them. With a free port this call would go on serving and not return.
    return run_on(runtime, run_bridge_server(app, options));
}

TEST(BridgeListener, APortInUseEndsTheServerWithItsError) {
    asio::io_context io;
    // Port 0 lets the system choose a free one. The acceptor listens as soon as it is built, which
    // is enough to hold the port though nothing is ever accepted.
    tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    std::uint16_t port = taken.local_endpoint().port();

    CapturedOutput out(1);
    auto result = serve_on_loopback(port);
    ASSERT_FALSE(result);
    // Held by this very process: another copy of the client.
    EXPECT_TRUE(result.error().text.starts_with(
        "Address already in use; port " + std::to_string(port) + " is held by this account ("))
        << result.error().text;
    EXPECT_TRUE(result.error().text.ends_with("), another copy of the client is running"))
        << result.error().text;
    // A server that could not bind must not have announced that it listens.
    EXPECT_EQ(out.text(), "");
}

TEST(BridgeListener, APortHeldByAnotherAccountNamesThatAccount) {
    if (!OtherAccountTool::can_switch()) GTEST_SKIP() << "needs root and setpriv to be nobody";
    // In this mode the tool's first line is the number of the port it holds. It has to stay in
    // scope until the server has failed on that port.
    OtherAccountTool holder(Account::nobody, {"listen"});
    auto port = static_cast<std::uint16_t>(std::stoi(holder.first_line()));
    auto result = serve_on_loopback(port);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "Address already in use; port " + std::to_string(port) +
                                       " is held by another account: nobody (uid 65534)");
}

TEST(BridgeListener, WritesTheListeningLineAndCanListenAgainAfterARestart) {
    std::uint16_t port;
    {
        // Before the bridge, because the line is written while TestBridge starts; it is then
        // compared without waiting, so it must be there once the constructor returns.
        CapturedOutput out(1);
        TestBridge first;
        port = first.port();
        EXPECT_EQ(out.text(),
                  "[taviro] WebSocket server listening on port " + std::to_string(port) + "\n");
        // A connection that the server side closed leaves the port in TIME_WAIT.
        auto client = greeted_client(port);
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->close());
    }
    Runtime runtime(2);
    auto app = make_headless_app(std::make_shared<HeadlessShell>(), test_config());
    std::promise<std::uint16_t> listening;
    BridgeListenOptions options;
    options.endpoint = tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    // Captures by reference, so `listening` must outlive the server's use of it. The value can be
    // set only once, which fits a server that starts listening once.
    options.on_listening = [&listening](std::uint16_t p) { listening.set_value(p); };
    asio::co_spawn(runtime.io(), run_bridge_server(app, options), asio::detached);
    // Taking the future after the server was started is fine: a promise keeps a value that was set
    // before.
    auto future = listening.get_future();
    // If the port could not be bound again the hook would not be called, and the test fails after
    // 10 s instead of hanging.
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(), port);
    expect_new_connection_served(port);
    // The server was started detached and nothing waits for it, so the runtime is stopped while
    // `app`, `options` and `listening` still exist; declared after the runtime, they are destroyed
    // before it.
    runtime.stop();
}

}  // namespace
}  // namespace merivane::testing
