// What the account check costs a bridge handshake: the real run_bridge_server twice in one
// headless application, one serving only this account (as the client does) and one serving
// any account, driven one handshake at a time by a blocking client on loopback. Prints a
// Markdown table: the look-up alone, the time from connect to the 101 answer and to the
// greeting, medians of rounds that take turns.
//
//   bridge_handshake_cost [HANDSHAKES_PER_ROUND [ROUNDS [IDLE_CONNECTIONS]]]
//
// Defaults 2000, 9 and 0. IDLE_CONNECTIONS loopback connections to a listener of this program
// stay open while it measures (sockets of other programs that the account check must not
// wade through). With MERIVANE_BENCH_CUPS_SERVER set, the greeting lists that scheduler's
// printers; without, there is no print service and the greeting is empty.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bridge/server.hpp"
#include "core/runtime.hpp"
#include "platform/socket_owner.hpp"
#include "printing/cups/cups_backend.hpp"
#include "support/headless_shell.hpp"

namespace {

using namespace merivane;
using Clock = std::chrono::steady_clock;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    return fd;
}

struct Handshake {
    double to_101_us;
    double to_greeting_us;
};

// One handshake up to the greeting's whole frame; the connection is then reset, so that no
// port waits in TIME_WAIT.
Handshake handshake(std::uint16_t port) {
    static const std::string request_tail =
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + request_tail;
    auto start = Clock::now();
    int fd = connect_loopback(port);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) std::exit(1);
    std::string in;
    char buffer[4096];
    Clock::time_point got_101{};
    std::size_t frame_end = std::string::npos;
    while (frame_end == std::string::npos || in.size() < frame_end) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            std::fprintf(stderr, "the bridge closed the connection: %s\n", in.c_str());
            std::exit(1);
        }
        in.append(buffer, static_cast<std::size_t>(n));
        auto head_end = in.find("\r\n\r\n");
        if (head_end != std::string::npos && got_101 == Clock::time_point{}) {
            got_101 = Clock::now();
            if (!in.starts_with("HTTP/1.1 101")) {
                std::fprintf(stderr, "refused: %s\n", in.c_str());
                std::exit(1);
            }
        }
        // A short text frame: two bytes of header (or four with a 16-bit length).
        if (head_end != std::string::npos && in.size() >= head_end + 6) {
            std::size_t at = head_end + 4;
            auto len = static_cast<std::size_t>(static_cast<unsigned char>(in[at + 1]) & 0x7F);
            std::size_t header = 2;
            if (len == 126) {
                len = (static_cast<unsigned char>(in[at + 2]) << 8) |
                      static_cast<unsigned char>(in[at + 3]);
                header = 4;
            }
            frame_end = at + header + len;
        }
    }
    auto done = Clock::now();
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    return {micros(got_101 - start), micros(done - start)};
}

std::uint16_t start_bridge(const AppHandle& app, PeerAccounts peers) {
    auto listening = std::make_shared<std::promise<std::uint16_t>>();
    BridgeListenOptions options;
    options.endpoint = asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    options.on_listening = [listening](std::uint16_t port) { listening->set_value(port); };
    options.peers = peers;
    app->runtime().spawn([](AppHandle app, BridgeListenOptions options) -> asio::awaitable<void> {
        auto result = co_await run_bridge_server(app, std::move(options));
        std::fprintf(stderr, "bridge ended: %s\n", result ? "" : result.error().text.c_str());
        std::exit(1);
    }(app, std::move(options)));
    return listening->get_future().get();
}

// A listening socket on a free loopback port, which goes to `port`.
int listen_loopback(int backlog, std::uint16_t& port) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, backlog);
    socklen_t size = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size);
    port = ntohs(a.sin_port);
    return listener;
}

// The look-up alone on one open loopback connection, in microseconds per call.
double lookup_cost(int calls) {
    std::uint16_t port = 0;
    int listener = listen_loopback(1, port);
    int client = connect_loopback(port);
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    int server = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &size);
    platform::SocketAddress local, remote;
    local.address = {127, 0, 0, 1};
    remote.address = {127, 0, 0, 1};
    local.port = port;
    remote.port = ntohs(peer.sin_port);
    auto start = Clock::now();
    for (int i = 0; i < calls; ++i) {
        auto owner = platform::connection_peer_owner(local, remote);
        if (!owner || !owner->is_own) {
            std::fprintf(stderr, "look-up failed: %s\n", owner ? "not own" : owner.error().text.c_str());
            std::exit(1);
        }
    }
    double per_call = micros(Clock::now() - start) / calls;
    ::close(server);
    ::close(client);
    ::close(listener);
    return per_call;
}

// Opens `count` loopback connections that stay open and idle until the program ends.
void open_idle_connections(int count) {
    if (count <= 0) return;
    std::uint16_t port = 0;
    int listener = listen_loopback(4096, port);
    for (int i = 0; i < count; ++i) {
        connect_loopback(port);
        if (::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) < 0) {
            std::perror("accept (raise the open-file limit)");
            std::exit(1);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    int per_round = argc > 1 ? std::atoi(argv[1]) : 2000;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
    int idle = argc > 3 ? std::atoi(argv[3]) : 0;
    // Nothing of the user's: a scratch temp folder, and no print service (an empty greeting)
    // unless a scheduler is named.
    auto scratch = std::filesystem::temp_directory_path() / ("merivane-handshake-" +
                                                             std::to_string(getpid()));
    std::filesystem::create_directories(scratch);
    setenv("TMPDIR", scratch.c_str(), 1);
    const char* cups = std::getenv("MERIVANE_BENCH_CUPS_SERVER");
    setenv("CUPS_SERVER", cups && *cups ? cups : (scratch / "no-cupsd.sock").c_str(), 1);
    open_idle_connections(idle);
    // The greeting lists the printers through the same backend as the client's.
    set_printer_backend(make_cups_backend());

    auto config = builtin_config();
    if (!config) return 1;
    auto app = std::make_shared<App>(*config, std::make_shared<testing::HeadlessShell>());
    std::uint16_t checked = start_bridge(app, PeerAccounts::own_account);
    std::uint16_t unchecked = start_bridge(app, PeerAccounts::any_account);

    std::vector<double> lookups;
    for (int r = 0; r < rounds; ++r) lookups.push_back(lookup_cost(20000));

    for (int i = 0; i < std::min(200, per_round); ++i) {  // warm-up of both
        handshake(checked);
        handshake(unchecked);
    }
    std::vector<double> p50_101[2], p90_101[2], p50_greet[2], mean_greet[2];
    for (int r = 0; r < rounds; ++r) {
        // Every other round the other server goes first.
        for (int k = 0; k < 2; ++k) {
            int which = (r % 2 == 0) ? k : 1 - k;
            std::uint16_t port = which == 0 ? checked : unchecked;
            std::vector<double> t101, tgreet;
            for (int i = 0; i < per_round; ++i) {
                auto h = handshake(port);
                t101.push_back(h.to_101_us);
                tgreet.push_back(h.to_greeting_us);
            }
            double sum = 0;
            for (double t : tgreet) sum += t;
            p50_101[which].push_back(median(t101));
            p90_101[which].push_back(percentile(t101, 0.9));
            p50_greet[which].push_back(median(tgreet));
            mean_greet[which].push_back(sum / per_round);
        }
    }
    std::filesystem::remove_all(scratch);

    auto row = [](const char* what, const std::vector<double>* v) {
        double with = median(v[0]), without = median(v[1]);
        std::printf("| %s | %.1f | %.1f | %.3f | %+.1f |\n", what, with, without, with / without,
                    with - without);
    };
    std::printf("Bridge handshake with and without the account check (%d rounds of %d handshakes "
                "that take turns, medians of the rounds; loopback, one handshake at a time, "
                "%d other connections open, %u cores):\n\n",
                rounds, per_round, idle, std::thread::hardware_concurrency());
    std::printf("| measure (µs) | with the check | without | ratio | difference |\n");
    std::printf("|---|---|---|---|---|\n");
    row("connect to 101, p50", p50_101);
    row("connect to 101, p90", p90_101);
    row("connect to greeting, p50", p50_greet);
    row("connect to greeting, mean", mean_greet);
    std::printf("\nThe look-up alone (socket diagnostics for one connection, median of %d rounds "
                "of 20000): %.2f µs\n",
                rounds, median(lookups));
    return 0;
}
