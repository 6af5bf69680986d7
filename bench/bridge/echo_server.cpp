// The floors of the load benchmark: a bare Beast WebSocket server built like the bridge (a
// multi-threaded io_context with the same number of threads, a coroutine and a strand per
// connection, one message at a time).
//
//   bridge_echo_server              sends every text message straight back;
//   bridge_echo_server FOLDER       lists FOLDER for every message, with the bridge's own
//                                   measuring of a print folder, and answers with the reply the
//                                   bridge gives to "getDirectorySize": the work the request
//                                   cannot do without, and nothing else.
//
// Prints "port N" once it listens; runs until it is killed.

#include <sys/resource.h>

#include <unistd.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <string>

#include "bridge/maintenance.hpp"
#include "core/runtime.hpp"

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using merivane::asio::ip::tcp;
namespace asio = merivane::asio;

// The folder listed per message; empty for the echo server.
std::string g_folder;

asio::awaitable<void> echo(tcp::socket socket) {
    websocket::stream<beast::tcp_stream> ws(std::move(socket));
    ws.auto_fragment(false);
    beast::error_code ec;
    co_await ws.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    beast::flat_buffer buffer;
    for (;;) {
        co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        ws.text(ws.got_text());
        if (g_folder.empty()) {
            co_await ws.async_write(buffer.data(), asio::redirect_error(asio::use_awaitable, ec));
        } else {
            std::string reply = R"({"data":)";
            reply += std::to_string(merivane::measure_print_folder(g_folder.c_str()));
            reply += R"(,"type":"getDirectorySize"})";
            co_await ws.async_write(asio::buffer(reply),
                                    asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec) co_return;
        buffer.consume(buffer.size());
    }
}

asio::awaitable<void> listen() {
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    std::fprintf(stderr, "port %u\n", acceptor.local_endpoint().port());
    std::fflush(stderr);
    for (;;) {
        beast::error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(
            asio::make_strand(executor), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) continue;
        auto connection_executor = socket.get_executor();
        asio::co_spawn(connection_executor, echo(std::move(socket)), asio::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) g_folder = argv[1];
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    merivane::Runtime runtime;
    runtime.spawn(listen());
    for (;;) pause();
}
