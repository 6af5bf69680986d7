// Load benchmark of the bridge, with bare Beast servers as the floors, in one run:
//
//   bridge_load BENCH_SERVER ECHO_SERVER [N...]
//
// For each number of connections N (default 1 100 1000 10000) it measures, in ROUNDS rounds
// (environment BRIDGE_LOAD_ROUNDS, default 9) that take turns so that a busy moment of the
// machine does not fall on one side only (every other round in the opposite order), four
// servers, each started fresh:
//   - the bridge (BENCH_SERVER) answering {"type":"getDirectorySize","directory":"bench-empty"}
//     on an empty folder, which lists the folder for every request;
//   - the listing floor (ECHO_SERVER given the same folder, bench-empty in the private base of
//     the print folders below $TMPDIR, made empty before the first run): the bare server
//     listing that folder per message and sending the same reply, i.e. the least any server
//     can do for this request; the bridge's goal is a p50 within 1.15 of it;
//   - the bridge answering {"type":"getDirectorySize","directory":"a/b"}, refused before the
//     file system is touched: the bridge's own cost (parsing, dispatch, encoding, sending);
//   - the echo server (ECHO_SERVER) sending the first request's text back;
//   - with BRIDGE_LOAD_BASELINE naming another build's BENCH_SERVER (for instance one from
//     before a change), that bridge too, with the same request, in the same rounds: before
//     and after are then measured under the same load of the machine.
// Against each it
//   1. opens N WebSocket connections (at most 64 handshakes at a time) and keeps them all open;
//      for the bridge, the time from starting to connect until the greeting has arrived;
//   2. reads the server's resident memory with all N open, against its memory before;
//   3. has every connection send R requests one after another (R = 60,000 / N, at least 5),
//      all connections at once, and times each round trip (full load: the machine's two cores
//      are shared by the load tool and the server, so this measures CPU cost per message as
//      much as latency);
//   4. then offers a steady 5,000 requests per second spread evenly over the N connections
//      for two seconds and times each round trip from the moment its request was due (a
//      request that has to wait for the one before counts its wait): the latency a page sees
//      when the server is not saturated;
//   5. counts connections that were lost (a failed connect, greeting, reply or a wrong reply).
// A p50 is the median of the rounds' p50s: on a virtual machine a whole run of a server can be
// slower by tens of microseconds per round trip (where its threads happen to be scheduled), and
// the median keeps one such run from deciding the figure. Round trips of all rounds are pooled
// for the p99s and the full-load mean; the other figures are averages of the rounds. Each round's
// own p50s are printed too, to show how far a run's groups lie apart, and each round's ratio of
// the bridge's p50 to the listing floor's with the median of those ratios: the two ran seconds
// apart, under the same moment of the machine. The full-load mean follows the messages per
// second (N round trips are always in flight); the p50 also moves with the shape of the round
// trips (spread wider, with a longer tail, they have a lower median at the same mean). It prints
// a Markdown table with the ratios to the listing floor and to the echo floor.

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <tuple>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/runtime.hpp"

extern char** environ;

namespace {

namespace asio = merivane::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Ws = websocket::stream<tcp::socket>;

constexpr int kHandshakesInFlight = 64;
constexpr int kFullLoadMessages = 60000;
constexpr double kPacedRequestsPerSecond = 5000;
constexpr auto kPacedDuration = std::chrono::seconds(2);
const std::string kRequest = R"({"type":"getDirectorySize","directory":"bench-empty"})";
const std::string kBridgeReply = R"({"data":0,"type":"getDirectorySize"})";
const std::string kRefusedRequest = R"({"type":"getDirectorySize","directory":"a/b"})";
const std::string kRefusedReply = R"({"message":"非法的目录名: a/b","type":"error"})";

// What one measurement sends and expects back.
struct Exchange {
    bool greeting;  // the server greets every connection first
    const std::string& request;
    const std::string& reply;
};
const Exchange kMeasuredFolder{true, kRequest, kBridgeReply};
const Exchange kRefusedFolder{true, kRefusedRequest, kRefusedReply};
const Exchange kListing{false, kRequest, kBridgeReply};
const Exchange kEcho{false, kRequest, kRequest};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::size_t k = static_cast<std::size_t>(p * (values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(k), values.end());
    return values[k];
}

double mean(const std::vector<double>& values) {
    if (values.empty()) return 0;
    double sum = 0;
    for (double v : values) sum += v;
    return sum / static_cast<double>(values.size());
}

// User and system CPU time of a process so far, in microseconds.
double cpu_us(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto end_of_name = text.rfind(')');
    if (end_of_name == std::string::npos) return 0;
    std::istringstream fields(text.substr(end_of_name + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoul(field);
        if (i == 15) stime = std::stoul(field);
    }
    return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// A server process started for one measurement; it prints "port N" on standard error.
class Server {
  public:
    explicit Server(const std::string& binary, const std::string& argument = {}) {
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
        char* argv[] = {const_cast<char*>(binary.c_str()),
                        argument.empty() ? nullptr : const_cast<char*>(argument.c_str()), nullptr};
        if (posix_spawn(&m_pid, binary.c_str(), &actions, nullptr, argv, environ) != 0) {
            std::fprintf(stderr, "cannot start %s\n", binary.c_str());
            std::exit(2);
        }
        posix_spawn_file_actions_destroy(&actions);
        close(pipe_fds[1]);
        m_output = fdopen(pipe_fds[0], "r");
        unsigned port = 0;
        char line[256];
        while (fgets(line, sizeof line, m_output))
            if (std::sscanf(line, "port %u", &port) == 1) break;
        if (port == 0) {
            std::fprintf(stderr, "%s did not report its port\n", binary.c_str());
            std::exit(2);
        }
        m_port = static_cast<std::uint16_t>(port);
    }
    ~Server() {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
        fclose(m_output);
    }
    pid_t pid() const { return m_pid; }
    std::uint16_t port() const { return m_port; }

  private:
    pid_t m_pid = -1;
    std::uint16_t m_port = 0;
    FILE* m_output = nullptr;
};

struct Figures {
    std::vector<double> greeting_us;  // connect to greeting
    std::vector<double> round_trip_us;
    std::vector<double> paced_round_trip_us;
    std::vector<double> round_p50s;  // one per round
    std::vector<double> paced_round_p50s;
    double messages_per_second = 0;
    double server_cpu_per_message_us = 0;
    long rss_before_kib = 0;
    long rss_open_kib = 0;
    long rss_after_kib = 0;
    int lost = 0;
    int connections = 0;
};

struct Run {
    asio::io_context io;
    std::uint16_t port;
    const Exchange* exchange;
    std::vector<std::unique_ptr<Ws>> streams;
    Figures figures;
    int next = 0;
};

asio::awaitable<void> open_connections(Run& run) {
    for (;;) {
        int index = run.next++;
        if (index >= static_cast<int>(run.streams.size())) co_return;
        auto ws = std::make_unique<Ws>(run.io);
        beast::error_code ec;
        auto start = Clock::now();
        co_await ws->next_layer().async_connect(
            tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), run.port),
            asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
            std::string host = "127.0.0.1:" + std::to_string(run.port);
            co_await ws->async_handshake(host, "/", asio::redirect_error(asio::use_awaitable, ec));
        }
        if (!ec && run.exchange->greeting) {
            beast::flat_buffer buffer;
            co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
            if (!ec) run.figures.greeting_us.push_back(micros(Clock::now() - start));
        }
        if (ec) {
            ++run.figures.lost;
            continue;
        }
        ws->auto_fragment(false);
        run.streams[index] = std::move(ws);
    }
}

// One request and its reply; false (and the connection counted as lost) when either fails or
// the reply is not the one expected.
asio::awaitable<bool> exchange_once(Run& run, Ws& ws, beast::flat_buffer& buffer) {
    const Exchange& exchange = *run.exchange;
    beast::error_code ec;
    co_await ws.async_write(asio::buffer(exchange.request),
                            asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    bool ok = !ec && beast::buffers_to_string(buffer.data()) == exchange.reply;
    buffer.consume(buffer.size());
    if (!ok) ++run.figures.lost;
    co_return ok;
}

asio::awaitable<void> round_trips(Run& run, Ws& ws, int requests, std::vector<double>& samples) {
    beast::flat_buffer buffer;
    for (int i = 0; i < requests; ++i) {
        auto start = Clock::now();
        if (!co_await exchange_once(run, ws, buffer)) co_return;
        samples.push_back(micros(Clock::now() - start));
    }
}

// Sends a request whenever one is due, `period` apart from `first` until `end`, and times
// each from when it was due.
asio::awaitable<void> paced_round_trips(Run& run, Ws& ws, Clock::time_point first,
                                        Clock::duration period, Clock::time_point end,
                                        std::vector<double>& samples) {
    asio::steady_timer timer(run.io);
    beast::flat_buffer buffer;
    for (auto due = first; due < end; due += period) {
        beast::error_code ec;
        timer.expires_at(due);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!co_await exchange_once(run, ws, buffer)) co_return;
        samples.push_back(micros(Clock::now() - due));
    }
}

Figures measure(const std::string& binary, int connections, const Exchange& exchange,
                const std::string& argument = {}) {
    Server server(binary, argument);
    Run run;
    run.port = server.port();
    run.exchange = &exchange;
    run.streams.resize(static_cast<std::size_t>(connections));
    run.figures.connections = connections;
    // Let the server settle before its baseline.
    usleep(200000);
    run.figures.rss_before_kib = rss_kib(server.pid());

    for (int i = 0; i < std::min(connections, kHandshakesInFlight); ++i)
        asio::co_spawn(run.io, open_connections(run), asio::detached);
    run.io.run();
    run.io.restart();
    // Greetings are sent by threads that come and go; wait until they are gone.
    usleep(300000);
    run.figures.rss_open_kib = rss_kib(server.pid());

    // Long enough (a second or more at every N) that a moment of the machine's scheduling
    // moves a round's p50 less: the round trips of a saturated server on two shared cores
    // fall into two groups, and a short round can land its median in either.
    int requests = std::max(5, kFullLoadMessages / connections);
    std::vector<std::vector<double>> samples(run.streams.size());
    double cpu_before = cpu_us(server.pid());
    auto start = Clock::now();
    for (std::size_t i = 0; i < run.streams.size(); ++i)
        if (run.streams[i])
            asio::co_spawn(run.io, round_trips(run, *run.streams[i], requests, samples[i]),
                           asio::detached);
    run.io.run();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::size_t total = 0;
    for (auto& s : samples) {
        total += s.size();
        run.figures.round_trip_us.insert(run.figures.round_trip_us.end(), s.begin(), s.end());
    }
    run.figures.messages_per_second = static_cast<double>(total) / seconds;
    if (total) run.figures.server_cpu_per_message_us = (cpu_us(server.pid()) - cpu_before) / total;
    run.figures.rss_after_kib = rss_kib(server.pid());

    // The steady load, on the same connections.
    run.io.restart();
    auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(connections / kPacedRequestsPerSecond));
    auto begin = Clock::now() + std::chrono::milliseconds(50);
    auto end = begin + kPacedDuration;
    for (auto& s : samples) s.clear();
    for (std::size_t i = 0; i < run.streams.size(); ++i) {
        if (!run.streams[i]) continue;
        auto first = begin + period * static_cast<long>(i) / connections;
        asio::co_spawn(run.io,
                       paced_round_trips(run, *run.streams[i], first, period, end, samples[i]),
                       asio::detached);
    }
    run.io.run();
    for (auto& s : samples)
        run.figures.paced_round_trip_us.insert(run.figures.paced_round_trip_us.end(), s.begin(),
                                               s.end());
    return run.figures;
}

// Adds one round's figures to the sum of the rounds so far: samples pooled, the rest summed
// (divided by the number of rounds at the end), losses counted.
void add_round(Figures& sum, const Figures& round) {
    sum.greeting_us.insert(sum.greeting_us.end(), round.greeting_us.begin(),
                           round.greeting_us.end());
    sum.round_p50s.push_back(percentile(round.round_trip_us, 0.5));
    sum.paced_round_p50s.push_back(percentile(round.paced_round_trip_us, 0.5));
    sum.round_trip_us.insert(sum.round_trip_us.end(), round.round_trip_us.begin(),
                             round.round_trip_us.end());
    sum.paced_round_trip_us.insert(sum.paced_round_trip_us.end(), round.paced_round_trip_us.begin(),
                                   round.paced_round_trip_us.end());
    sum.messages_per_second += round.messages_per_second;
    sum.server_cpu_per_message_us += round.server_cpu_per_message_us;
    sum.rss_before_kib += round.rss_before_kib;
    sum.rss_open_kib += round.rss_open_kib;
    sum.rss_after_kib += round.rss_after_kib;
    sum.lost += round.lost;
}

void average(Figures& sum, int rounds) {
    sum.messages_per_second /= rounds;
    sum.server_cpu_per_message_us /= rounds;
    sum.rss_before_kib /= rounds;
    sum.rss_open_kib /= rounds;
    sum.rss_after_kib /= rounds;
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s BENCH_SERVER ECHO_SERVER [N...]\n", argv[0]);
        return 2;
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<int> counts;
    for (int i = 3; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
    if (counts.empty()) counts = {1, 100, 1000, 10000};

    // A round's p50 moves by a quarter with the machine's moments on two shared cores (the
    // rows of each round's p50 show it); with five rounds a median still fell into the fast or
    // the slow group by chance.
    int rounds = 9;
    if (const char* text = std::getenv("BRIDGE_LOAD_ROUNDS")) rounds = std::max(1, std::atoi(text));

    const char* baseline_server = std::getenv("BRIDGE_LOAD_BASELINE");
    if (baseline_server && !*baseline_server) baseline_server = nullptr;
    const char* temp = std::getenv("TMPDIR");
    // The folder the bridge lists for "bench-empty": below the private base of the print
    // folders. It is made here, empty, so that the bridge and the listing floor list the same
    // folder (a missing one would spare the bridge the reading of the listing).
    const std::string base = std::string(temp && *temp ? temp : "/tmp") + "/" +
                             BRIDGE_LOAD_IDENTIFIER + "-" + std::to_string(geteuid());
    const std::string folder = base + "/bench-empty";
    mkdir(base.c_str(), 0700);
    mkdir(folder.c_str(), 0700);

    std::printf(
        "| measure | bridge | listing floor | ratio | echo floor | ratio |\n"
        "|---|---|---|---|---|---|\n");
    bool goals_met = true;
    bool paced_goal_met = true;
    bool round_goal_met = true;
    bool round_paced_goal_met = true;
    // The worst p99 over the listing floor's, at full load and at 5,000 requests/s.
    double worst_p99_ratio = 0;
    std::string worst_p99_at;
    for (int n : counts) {
        Figures bridge, listing, refused, echo, baseline;
        std::vector<std::function<void()>> servers;
        if (baseline_server)
            servers.push_back(
                [&] { add_round(baseline, measure(baseline_server, n, kMeasuredFolder)); });
        servers.push_back([&] { add_round(bridge, measure(argv[1], n, kMeasuredFolder)); });
        servers.push_back([&] { add_round(listing, measure(argv[2], n, kListing, folder)); });
        servers.push_back([&] { add_round(echo, measure(argv[2], n, kEcho)); });
        servers.push_back([&] { add_round(refused, measure(argv[1], n, kRefusedFolder)); });
        for (int round = 0; round < rounds; ++round) {
            // Every other round runs the servers the other way round, so that none always
            // follows the same server's teardown (up to 10,000 connections closing) or always
            // meets the machine the same few seconds later than another.
            if (round % 2 == 0) {
                for (auto& server : servers) server();
            } else {
                for (auto it = servers.rbegin(); it != servers.rend(); ++it) (*it)();
            }
        }
        average(bridge, rounds);
        average(listing, rounds);
        average(refused, rounds);
        average(echo, rounds);
        if (baseline_server) average(baseline, rounds);
        auto per_1000 = [n](const Figures& f) {
            return static_cast<double>(f.rss_open_kib - f.rss_before_kib) * 1000.0 / n;
        };
        // One row: ours against both floors; a floor of nothing prints as "-".
        auto row = [](const std::string& name, double ours, double list_floor, double echo_floor,
                      int decimals) {
            auto cell = [decimals](double v) {
                return v < 0 ? std::string("-") : fixed(v, decimals);
            };
            auto ratio = [ours](double v) {
                return v <= 0 ? std::string("-") : fixed(ours / v, 2);
            };
            std::printf("| %s | %s | %s | %s | %s | %s |\n", name.c_str(), cell(ours).c_str(),
                        cell(list_floor).c_str(), ratio(list_floor).c_str(),
                        cell(echo_floor).c_str(), ratio(echo_floor).c_str());
        };
        auto p50 = [](const std::vector<double>& round_p50s) {
            return percentile(round_p50s, 0.5);
        };
        auto p99 = [](const std::vector<double>& pooled) { return percentile(pooled, 0.99); };
        std::string at = "N=" + std::to_string(n) + " ";
        row(at + "connect to greeting p50 (ms)", percentile(bridge.greeting_us, 0.5) / 1000, -1, -1,
            2);
        row(at + "connect to greeting p99 (ms)", percentile(bridge.greeting_us, 0.99) / 1000, -1,
            -1, 2);
        double full_ratio = p50(bridge.round_p50s) / p50(listing.round_p50s);
        double paced_ratio = p50(bridge.paced_round_p50s) / p50(listing.paced_round_p50s);
        row(at + "round trip p50, full load (us)", p50(bridge.round_p50s), p50(listing.round_p50s),
            p50(echo.round_p50s), 1);
        // A figure of each round, in the order they ran: how far apart their groups lie.
        auto each = [](const std::vector<double>& values, int decimals = 0) {
            std::string text;
            for (double v : values) text += (text.empty() ? "" : " ") + fixed(v, decimals);
            return text;
        };
        std::printf("| %sround trip p50 of each round, full load (us) | %s | %s | - | %s | - |\n",
                    at.c_str(), each(bridge.round_p50s).c_str(), each(listing.round_p50s).c_str(),
                    each(echo.round_p50s).c_str());
        row(at + "round trip mean, full load (us)", mean(bridge.round_trip_us),
            mean(listing.round_trip_us), mean(echo.round_trip_us), 1);
        row(at + "round trip p99, full load (us)", p99(bridge.round_trip_us),
            p99(listing.round_trip_us), p99(echo.round_trip_us), 1);
        row(at + "round trip p50 at 5,000 requests/s (us)", p50(bridge.paced_round_p50s),
            p50(listing.paced_round_p50s), p50(echo.paced_round_p50s), 1);
        std::printf(
            "| %sround trip p50 of each round at 5,000 requests/s (us) | %s | %s | - | %s | - |\n",
            at.c_str(), each(bridge.paced_round_p50s).c_str(),
            each(listing.paced_round_p50s).c_str(), each(echo.paced_round_p50s).c_str());
        row(at + "round trip p99 at 5,000 requests/s (us)", p99(bridge.paced_round_trip_us),
            p99(listing.paced_round_trip_us), p99(echo.paced_round_trip_us), 1);
        // Each round's bridge p50 over the listing floor's of the same round, measured seconds
        // apart, so that a slow minute of the machine weighs on both sides of the ratio.
        auto round_ratios = [](const std::vector<double>& ours, const std::vector<double>& floor) {
            std::vector<double> ratios;
            for (std::size_t i = 0; i < ours.size() && i < floor.size(); ++i)
                if (floor[i] > 0) ratios.push_back(ours[i] / floor[i]);
            return ratios;
        };
        auto full_ratios = round_ratios(bridge.round_p50s, listing.round_p50s);
        auto paced_ratios = round_ratios(bridge.paced_round_p50s, listing.paced_round_p50s);
        // Prints the ratios with their median, and returns the median.
        auto ratios_row = [&each](const std::string& name, const std::vector<double>& ratios) {
            double median = percentile(ratios, 0.5);
            std::printf("| %s | %s | - | %s | - | - |\n", name.c_str(), each(ratios, 2).c_str(),
                        fixed(median, 2).c_str());
            return median;
        };
        if (ratios_row(at + "each round's p50 over the listing floor's, full load (ratio: their "
                            "median)",
                       full_ratios) > 1.15)
            round_goal_met = false;
        if (ratios_row(at + "each round's p50 over the listing floor's at 5,000 requests/s "
                            "(ratio: their median)",
                       paced_ratios) > 1.15)
            round_paced_goal_met = false;
        if (baseline_server) {
            row(at + "round trip p50, full load, baseline build (us)", p50(baseline.round_p50s),
                p50(listing.round_p50s), p50(echo.round_p50s), 1);
            row(at + "round trip p50 at 5,000 requests/s, baseline build (us)",
                p50(baseline.paced_round_p50s), p50(listing.paced_round_p50s),
                p50(echo.paced_round_p50s), 1);
            row(at + "server CPU per message, baseline build (us)",
                baseline.server_cpu_per_message_us, listing.server_cpu_per_message_us,
                echo.server_cpu_per_message_us, 1);
        }
        row(at + "round trip p50, full load, no folder listing (us)", p50(refused.round_p50s), -1,
            p50(echo.round_p50s), 1);
        row(at + "round trip p50 at 5,000 requests/s, no folder listing (us)",
            p50(refused.paced_round_p50s), -1, p50(echo.paced_round_p50s), 1);
        row(at + "server CPU per message, no folder listing (us)",
            refused.server_cpu_per_message_us, -1, echo.server_cpu_per_message_us, 1);
        row(at + "messages per second", bridge.messages_per_second, listing.messages_per_second,
            echo.messages_per_second, 0);
        row(at + "server CPU per message (us)", bridge.server_cpu_per_message_us,
            listing.server_cpu_per_message_us, echo.server_cpu_per_message_us, 1);
        row(at + "server memory per 1000 open (KiB)", per_1000(bridge), per_1000(listing),
            per_1000(echo), 0);
        row(at + "server memory after the run (MiB)", bridge.rss_after_kib / 1024.0,
            listing.rss_after_kib / 1024.0, echo.rss_after_kib / 1024.0, 1);
        std::printf("| %sconnections lost | %d | %d | - | %d | - |\n", at.c_str(),
                    bridge.lost + refused.lost + baseline.lost, listing.lost, echo.lost);
        // With one connection open the memory it adds is the server's first use of what every
        // connection shares (the first greeting's thread, the printer library set up), not a
        // cost per connection: that goal counts from 100 connections on.
        bool memory_counts = n >= 100;
        if (bridge.lost != 0 || refused.lost != 0 ||
            (memory_counts && per_1000(bridge) >= 50 * 1000) || full_ratio > 1.15)
            goals_met = false;
        if (paced_ratio > 1.15) paced_goal_met = false;
        for (auto [ours, floor, load] :
             {std::tuple{p99(bridge.round_trip_us), p99(listing.round_trip_us), "full load"},
              std::tuple{p99(bridge.paced_round_trip_us), p99(listing.paced_round_trip_us),
                         "5,000 requests/s"}}) {
            if (floor > 0 && ours / floor > worst_p99_ratio) {
                worst_p99_ratio = ours / floor;
                worst_p99_at = at + load;
            }
        }
        std::fflush(stdout);
    }
    std::printf(
        "\nGoals (round trip p50 within 1.15 of the listing floor at full load and no connection "
        "lost at every N, under 50 KB per connection from N=100 on): %s\n",
        goals_met ? "met" : "NOT met");
    std::printf(
        "Round trip p50 within 1.15 of the listing floor at 5,000 requests/s, at every N: %s\n",
        paced_goal_met ? "met" : "NOT met");
    std::printf(
        "The same round trip goals judged by the median of each round's ratio: full load %s, "
        "at 5,000 requests/s %s\n",
        round_goal_met ? "met" : "NOT met", round_paced_goal_met ? "met" : "NOT met");
    std::printf(
        "Round trip p99 within 1.5 of the listing floor's at full load and at 5,000 requests/s, "
        "at every N: %s (highest ratio %.2f, %s)\n",
        worst_p99_ratio <= 1.5 ? "met" : "NOT met", worst_p99_ratio, worst_p99_at.c_str());
    return 0;
}
