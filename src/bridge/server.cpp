// The bridge's transport: the listener, the connection task and the connection sender over a
// Beast WebSocket stream. The only file of the bridge that includes Beast.

#include "bridge/server.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <string>

#include "bridge/protocol.hpp"
#include "bridge/sender.hpp"
#include "core/log.hpp"
#include "platform/socket_owner.hpp"

namespace merivane {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;
constexpr std::size_t kMaxRequestHeaderBytes = 16 * 1024;
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr int kListenBacklog = 128;

// A read buffer bigger than this is given back after its message has been handled, so that
// one large message does not pin memory for the rest of the connection.
constexpr std::size_t kKeptReadBufferBytes = 64 * 1024;

using WsStream = websocket::stream<beast::tcp_stream>;

std::string error_text(const beast::error_code& ec) { return ec.message(); }

// One WebSocket connection and its sending half. Every operation on the stream runs on the
// connection's strand. Every message goes out through the sender (async_send, and the
// connection task's own writes between begin_write and end_own_write): on the strand it is
// written at once when no write is in progress, else it waits behind the one being written;
// messages go out whole, in the order they reached the strand. The stream lives as long as
// anyone holds the sender.
class WebSocketConnection : public ConnectionSender,
                            public std::enable_shared_from_this<WebSocketConnection> {
  public:
    explicit WebSocketConnection(tcp::socket socket) : m_ws(std::move(socket)) {}

    WsStream& ws() { return m_ws; }
    asio::any_io_executor executor() { return m_ws.get_executor(); }

    // Queues `text` and completes with the outcome of its write. The completion handler runs
    // on its own associated executor (for a coroutine, the one it runs on).
    template <class Token>
    auto async_send(std::string text, Token&& token) {
        auto initiation = [self = shared_from_this()](auto handler, std::string text) {
            // On the strand already (the connection's own task), this queues in place;
            // from anywhere else it goes to the strand first.
            asio::dispatch(self->executor(),
                           [self, text = std::move(text), handler = std::move(handler)]() mutable {
                               self->push(std::move(text), std::move(handler));
                           });
        };
        return asio::async_initiate<Token, void(Result<void>)>(std::move(initiation), token,
                                                               std::move(text));
    }

    asio::awaitable<Result<void>> send_text(std::string text) override {
        co_return co_await async_send(std::move(text), asio::use_awaitable);
    }

    // The connection's own replies. Run on the strand, in the connection's task: when nothing
    // is being written (almost always) the task writes its reply itself, from the buffer
    // begin_write holds, and calls end_own_write when the write has completed; otherwise the
    // reply goes through async_send, behind the message being written.
    bool writing() const { return m_writing; }
    asio::const_buffer begin_write(std::string text) {
        m_writing = true;
        m_text = std::move(text);
        return asio::buffer(m_text);
    }
    void end_own_write() { write_next(); }

  private:
    struct Pending {
        std::string text;
        std::move_only_function<void(Result<void>)> done;
    };

    // Runs on the strand. A write starts only when none is in progress; otherwise the message
    // waits its turn behind the one being written, with its sender's handler type-erased.
    template <class Handler>
    void push(std::string text, Handler handler) {
        auto resume_on = asio::get_associated_executor(handler, executor());
        auto done = [resume_on, handler = std::move(handler)](Result<void> result) mutable {
            // In place when the sender runs on this strand, else on its own executor.
            asio::dispatch(resume_on, [handler = std::move(handler),
                                       result = std::move(result)]() mutable {
                std::move(handler)(std::move(result));
            });
        };
        if (m_writing) {
            m_queue.push_back({std::move(text), std::move(done)});
            return;
        }
        write(std::move(text), std::move(done));
    }

    // Runs on the strand, when no write is in progress. The next queued message starts before
    // the sender of this one is resumed (which may queue another message at once).
    template <class Done>
    void write(std::string text, Done done) {
        m_ws.async_write(begin_write(std::move(text)),
                         [self = shared_from_this(), done = std::move(done)](
                             beast::error_code ec, std::size_t) mutable {
            Result<void> result;
            if (ec) result = fail(error_text(ec));
            self->write_next();
            done(std::move(result));
        });
    }

    // Runs on the strand, when a write has completed: starts the next waiting message.
    void write_next() {
        m_writing = false;
        if (m_queue.empty()) return;
        Pending next = std::move(m_queue.front());
        m_queue.pop_front();
        write(std::move(next.text), std::move(next.done));
    }

    WsStream m_ws;
    // The message being written, while m_writing; the ones waiting behind it, in order (a
    // list: nothing is allocated while none waits, which is almost always).
    bool m_writing = false;
    std::string m_text;
    std::list<Pending> m_queue;
};

// Reads the HTTP request that should open the WebSocket, keeping its bytes (and anything sent
// after it) in `raw` so that the WebSocket layer can read it again. Fails when the connection
// ends first or the header is too large; a request the parser does not accept is left for the
// WebSocket layer to answer.
asio::awaitable<Result<std::optional<http::request<http::empty_body>>>> read_upgrade_request(
    beast::tcp_stream& stream, beast::flat_buffer& raw) {
    for (;;) {
        http::request_parser<http::empty_body> parser;
        parser.header_limit(kMaxRequestHeaderBytes);
        parser.eager(false);
        beast::error_code ec;
        parser.put(raw.data(), ec);
        if (!ec && parser.is_header_done()) co_return parser.release();
        if (ec && ec != http::error::need_more) co_return std::nullopt;
        if (raw.size() > kMaxRequestHeaderBytes) co_return std::nullopt;

        std::size_t got = co_await stream.async_read_some(
            raw.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
        raw.commit(got);
        if (ec) co_return fail(error_text(ec));
    }
}

std::optional<std::string_view> header(const http::request<http::empty_body>& request,
                                       http::field field) {
    auto it = request.find(field);
    if (it == request.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

asio::awaitable<void> refuse(beast::tcp_stream& stream, unsigned version) {
    http::response<http::string_body> response{http::status::forbidden, version};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.keep_alive(false);
    response.body() = "Forbidden\n";
    response.prepare_payload();
    beast::error_code ec;
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

platform::SocketAddress socket_address(const tcp::endpoint& endpoint) {
    platform::SocketAddress address;
    address.port = endpoint.port();
    if (endpoint.address().is_v6()) {
        address.family = platform::SocketAddress::Family::ipv6;
        address.address = endpoint.address().to_v6().to_bytes();
    } else {
        auto bytes = endpoint.address().to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), address.address.begin());
    }
    return address;
}

// The bridge serves only the account that runs the client: the process at the other end of
// the connection must belong to it. Fails with what was refused, and why.
Result<void> check_peer_account(const tcp::socket& socket) {
    beast::error_code ec;
    auto local = socket.local_endpoint(ec);
    tcp::endpoint remote;
    if (!ec) remote = socket.remote_endpoint(ec);
    if (ec)
        return fail("handshake refused: the connection's addresses cannot be read: " +
                    error_text(ec));
    auto owner =
        platform::connection_peer_owner(socket_address(local), socket_address(remote));
    if (!owner)
        return fail("handshake refused: the account of the connecting process cannot be "
                    "determined: " + owner.error().text);
    if (!owner->is_own)
        return fail("handshake refused: the connecting process runs as another account: " +
                    owner->account);
    return {};
}

// Why the bridge's address cannot be listened on, with the account that holds the port when
// that is the reason (another account's client, or a second client of this one).
std::string listen_error_text(const beast::error_code& ec, const tcp::endpoint& endpoint) {
    std::string text = error_text(ec);
    if (ec != asio::error::address_in_use) return text;
    std::string port = std::to_string(endpoint.port());
    auto owner = platform::listener_owner(socket_address(endpoint));
    if (!owner)
        return text + "; the account that holds port " + port +
               " cannot be determined: " + owner.error().text;
    if (owner->is_own)
        return text + "; port " + port + " is held by this account (" + owner->account +
               "), another copy of the client is running";
    return text + "; port " + port + " is held by another account: " + owner->account;
}

// Errors of accept that concern one incoming connection, not the listener: the connection is
// dropped and accepting goes on. Only a listener that is closed or not a listening socket
// fails for good; every other error (a connection aborted before it was accepted, a network
// error pending on the new socket) belongs to that connection. The resource shortages among
// them wait a moment first.
bool is_transient_accept_error(const beast::error_code& ec, bool& pause) {
    namespace errc = boost::system::errc;
    pause = ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
            ec == errc::no_buffer_space || ec == errc::not_enough_memory;
    if (pause) return true;
    return ec != asio::error::operation_aborted && ec != errc::bad_file_descriptor &&
           ec != errc::invalid_argument && ec != errc::not_a_socket && ec != errc::bad_address;
}

asio::awaitable<void> connection_task(tcp::socket socket, AppHandle app,
                                      std::shared_ptr<const ConnectionSettings> settings) {
    try {
        auto result =
            co_await serve_connection(std::move(socket), std::move(app), std::move(settings));
        if (!result) log_error("ws connection error: " + result.error().text);
    } catch (const std::exception& e) {
        log_error(std::string("ws connection error: ") + e.what());
    }
}

}  // namespace

asio::awaitable<Result<void>> serve_connection(tcp::socket socket, AppHandle app,
                                               std::shared_ptr<const ConnectionSettings> settings) {
    auto connection = std::make_shared<WebSocketConnection>(std::move(socket));
    WsStream& ws = connection->ws();
    beast::tcp_stream& stream = ws.next_layer();

    stream.expires_after(kHandshakeTimeout);
    // Another account's process is refused before anything it sent is read.
    if (settings->peers == PeerAccounts::own_account) {
        auto own = check_peer_account(stream.socket());
        if (!own) {
            co_await refuse(stream, 11);
            co_return own;
        }
    }

    // Handshake. The request is read here first so that Origin and Host can be checked.
    beast::flat_buffer raw;
    auto request = co_await read_upgrade_request(stream, raw);
    if (!request) co_return fail(request.error().text);
    if (*request && websocket::is_upgrade(**request)) {
        auto allowed = settings->policy.check(header(**request, http::field::origin),
                                              header(**request, http::field::host));
        if (!allowed) {
            co_await refuse(stream, (*request)->version());
            co_return allowed;
        }
    }
    // Its fields are not needed past the check, and the connection may stay open for weeks.
    request->reset();
    stream.expires_never();
    ws.set_option(
        websocket::stream_base::timeout{kHandshakeTimeout, websocket::stream_base::none(), false});
    ws.read_message_max(kMaxMessageBytes);
    ws.auto_fragment(false);
    ws.text(true);
    beast::error_code ec;
    co_await ws.async_accept(raw.data(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(error_text(ec));
    raw = beast::flat_buffer();

    SenderHandle sender = connection;
    if (settings->before_greeting) settings->before_greeting();
    auto greeted = co_await send_printer_list(sender);
    if (!greeted) co_return greeted;
    if (settings->on_greeted) settings->on_greeted(sender);

    // One message at a time: the next is read only after this one's reply has been sent.
    beast::flat_buffer buffer;
    for (;;) {
        co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        std::optional<std::string> reply;
        if (ws.got_text()) {
            std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
            try {
                // What handle_text does, with the quick requests answered in place, without a
                // task or a document of their own: a page may ask for its folder's size often.
                auto request = read_request(text);
                if (request) reply = reply_in_place(*request, *app);
                if (request && !reply) {
                    auto answer = co_await handle_request(std::move(*request), app, sender,
                                                          settings->services);
                    if (answer) reply = encode_message(*answer);
                }
            } catch (const std::exception& e) {
                log_error(std::string("ws connection error: request failed: ") + e.what());
            }
        }
        buffer.consume(buffer.size());
        if (buffer.capacity() > kKeptReadBufferBytes) buffer.shrink_to_fit();
        if (!reply) continue;
        // Written here rather than in a coroutine of the sender's: one frame less per message.
        if (connection->writing()) {
            auto sent = co_await connection->async_send(std::move(*reply), asio::use_awaitable);
            if (!sent) break;
            continue;
        }
        co_await ws.async_write(connection->begin_write(std::move(*reply)),
                                asio::redirect_error(asio::use_awaitable, ec));
        connection->end_own_write();
        if (ec) break;
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> run_bridge_server(AppHandle app, BridgeServices services) {
    BridgeListenOptions options;
    options.services = std::move(services);
    co_return co_await run_bridge_server(std::move(app), std::move(options));
}

asio::awaitable<Result<void>> run_bridge_server(AppHandle app, BridgeListenOptions options) {
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor);
    beast::error_code ec;
    acceptor.open(options.endpoint.protocol(), ec);
    // Lets a restarted client listen again while connections of the previous run linger in
    // TIME_WAIT; on Linux it never lets two listeners share the port.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(options.endpoint, ec);
    if (!ec) acceptor.listen(kListenBacklog, ec);
    if (ec) co_return fail(listen_error_text(ec, options.endpoint));
    std::uint16_t port = acceptor.local_endpoint(ec).port();
    if (ec) co_return fail(error_text(ec));

    log_info("WebSocket server listening on port " + std::to_string(port));
    if (options.on_listening) options.on_listening(port);

    auto settings = std::make_shared<const ConnectionSettings>(
        ConnectionSettings{HandshakePolicy(app->config(), port), std::move(options.on_greeted),
                           std::move(options.before_greeting), std::move(options.services), options.peers});
    asio::steady_timer pause_timer(executor);
    for (;;) {
        tcp::socket socket = co_await acceptor.async_accept(
            asio::make_strand(executor), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            bool pause = false;
            if (!is_transient_accept_error(ec, pause)) {
                std::string text = error_text(ec);
                acceptor.close(ec);
                co_return fail(std::move(text));
            }
            log_error("ws connection error: " + error_text(ec));
            if (pause) {
                pause_timer.expires_after(std::chrono::milliseconds(100));
                co_await pause_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            continue;
        }
        auto connection_executor = socket.get_executor();
        asio::co_spawn(connection_executor, connection_task(std::move(socket), app, settings),
                       asio::detached);
    }
}

}  // namespace merivane
