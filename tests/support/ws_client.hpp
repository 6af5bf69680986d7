#pragma once

// A WebSocket client for tests: a real Beast client on its own io_context, driven one step at
// a time with a time budget per step so that a missing answer fails a test instead of hanging
// it. Includes Beast: keep it to few test files.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace merivane::testing {

namespace ws_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
}  // namespace ws_detail

struct WsClientOptions {
    // The Host header; "127.0.0.1:<port>" when empty.
    std::string host;
    // The Origin header, when there is one.
    std::optional<std::string> origin;
    std::string target = "/";
};

class WsClient {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kDefaultBudget{10000};

    using Options = WsClientOptions;

    // The outcome of a step: the error text is empty on success.
    struct Step {
        std::string error;
        explicit operator bool() const { return error.empty(); }
    };

    explicit WsClient(std::uint16_t port) : m_port(port), m_ws(m_io) {}

    // Opens the TCP connection and performs the handshake. On a refused handshake,
    // `handshake_status()` is the HTTP status the server answered with.
    Step connect(const Options& options = {}) {
        using namespace ws_detail;
        beast::error_code ec;
        auto& socket = beast::get_lowest_layer(m_ws);
        socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), m_port), ec);
        if (ec) return {"connect: " + ec.message()};
        std::string host =
            options.host.empty() ? "127.0.0.1:" + std::to_string(m_port) : options.host;
        if (options.origin) {
            m_ws.set_option(websocket::stream_base::decorator(
                [origin = *options.origin](websocket::request_type& request) {
                    request.set(http::field::origin, origin);
                }));
        }
        bool done = false;
        m_ws.async_handshake(m_response, host, options.target, [&](beast::error_code e) {
            ec = e;
            done = true;
        });
        if (!run(done, kDefaultBudget)) return {"handshake: no answer in time"};
        if (ec) return {"handshake: " + ec.message()};
        m_ws.auto_fragment(false);
        m_ws.read_message_max(0);
        return {};
    }

    unsigned handshake_status() const { return m_response.result_int(); }

    // Sends one message (a text frame unless `binary`).
    Step send(const std::string& text, bool binary = false) {
        using namespace ws_detail;
        m_ws.binary(binary);
        beast::error_code ec;
        bool done = false;
        m_ws.async_write(asio::buffer(text), [&](beast::error_code e, std::size_t) {
            ec = e;
            done = true;
        });
        if (!run(done, kDefaultBudget)) return {"send: not written in time"};
        return ec ? Step{"send: " + ec.message()} : Step{};
    }

    Step ping() {
        using namespace ws_detail;
        beast::error_code ec;
        bool done = false;
        m_ws.async_ping({}, [&](beast::error_code e) {
            ec = e;
            done = true;
        });
        if (!run(done, kDefaultBudget)) return {"ping: not written in time"};
        return ec ? Step{"ping: " + ec.message()} : Step{};
    }

    // The next message, or the error that ended the wait. `text_frame` tells whether it came as
    // text. A wait longer than the budget leaves the client unusable.
    struct Message {
        std::string error;
        std::string text;
        bool text_frame = false;
        bool timed_out = false;
        explicit operator bool() const { return error.empty(); }
    };

    Message read(std::chrono::milliseconds budget = kDefaultBudget) {
        using namespace ws_detail;
        Message out;
        beast::error_code ec;
        bool done = false;
        m_buffer.clear();
        m_ws.async_read(m_buffer, [&](beast::error_code e, std::size_t) {
            ec = e;
            done = true;
        });
        if (!run(done, budget)) {
            out.error = "read: nothing in time";
            out.timed_out = true;
            return out;
        }
        if (ec) {
            out.error = "read: " + ec.message();
            m_closed_by_peer = ec == websocket::error::closed;
            return out;
        }
        out.text = beast::buffers_to_string(m_buffer.data());
        out.text_frame = m_ws.got_text();
        return out;
    }

    // True when the last failed read ended with the server's close frame.
    bool closed_by_peer() const { return m_closed_by_peer; }

    // The closing handshake, initiated by this client.
    Step close() {
        using namespace ws_detail;
        beast::error_code ec;
        bool done = false;
        m_ws.async_close(websocket::close_code::normal, [&](beast::error_code e) {
            ec = e;
            done = true;
        });
        if (!run(done, kDefaultBudget)) return {"close: no answer in time"};
        return ec ? Step{"close: " + ec.message()} : Step{};
    }

    // Drops the TCP connection without a closing handshake.
    void drop() {
        ws_detail::beast::error_code ec;
        ws_detail::beast::get_lowest_layer(m_ws).close(ec);
    }

    ws_detail::tcp::socket& socket() { return ws_detail::beast::get_lowest_layer(m_ws); }

  private:
    // Runs the io_context until `done` or the budget is spent; on timeout the socket is closed
    // so that the pending operation ends.
    bool run(bool& done, std::chrono::milliseconds budget) {
        auto deadline = Clock::now() + budget;
        m_io.restart();
        while (!done && Clock::now() < deadline) {
            m_io.run_one_for(deadline - Clock::now());
        }
        if (done) return true;
        drop();
        m_io.restart();
        m_io.run_for(std::chrono::seconds(1));
        return false;
    }

    std::uint16_t m_port;
    ws_detail::asio::io_context m_io;
    ws_detail::websocket::stream<ws_detail::tcp::socket> m_ws;
    ws_detail::websocket::response_type m_response;
    ws_detail::beast::flat_buffer m_buffer;
    bool m_closed_by_peer = false;
};

}  // namespace merivane::testing
