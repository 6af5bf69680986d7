// The client's side of the printing benchmark (bench/printing/run.sh drives it):
//
//   printing_bench download URL FILE
//       downloads with the print job's download step; prints "peak_kib=<VmHWM>"
//   printing_bench print URL QUEUE ROUNDS
//       runs ROUNDS print jobs through handle_print_pdf (no bridge: the function the bridge
//       calls for a "printPdf" request) and, for each, the download step alone; each round
//       starts when a line arrives on standard input and prints one line
//       "print_s=<seconds> download_s=<seconds>"
//
//   printing_bench track URL QUEUE COUNT
//       sends COUNT followed "printPdf" requests (data "track": true) at once through the
//       bridge's protocol to QUEUE, a queue that holds its jobs; once every job is held, prints
//       "held jobs=<n> rss_kib=<VmRSS> threads=<n> open_files=<n>" (and the same line with
//       "before" first), then cancels each job with the
//       print system's own `cancel` and prints "final_to_message_ms=<ms>" per job: from the
//       moment `cancel` returned (the job is final in the print system) to our "canceled"
//       message
//
//   printing_bench capabilities QUEUE ROUNDS
//       asks for the queue's capabilities with an empty cache and again from the cache; prints
//       one line "first_s=<seconds> cached_s=<seconds> media=<count>" per round
//
// The print folders go to TMPDIR; CUPS_SERVER names the scheduler.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <cstdio>
#include <fstream>
#include <string>

#include <boost/asio/use_future.hpp>

#include "platform/folders.hpp"
#include "bridge/protocol.hpp"
#include "printing/cups/cups_backend.hpp"
#include "printing/job_tracker.hpp"
#include "printing/download.hpp"
#include "printing/print_job.hpp"
#include "support/headless_shell.hpp"

using namespace merivane;

namespace {

template <class T>
T run_task(const AppHandle& app, asio::awaitable<T> task) {
    return asio::co_spawn(app->runtime().executor(), std::move(task), asio::use_future).get();
}

long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long status_field(const char* name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + std::strlen(name));
    }
    return -1;
}

// Keeps each "printJobStatus" message's job and state with the time it was sent.
class TimingSender final : public ConnectionSender {
  public:
    asio::awaitable<Result<void>> send_text(std::string text) override {
        auto now = std::chrono::steady_clock::now();
        auto message = nlohmann::json::parse(text);
        if (message["type"] == "printJobStatus") {
            std::lock_guard lock(m_mutex);
            auto id = message["data"]["jobId"].get<std::int64_t>();
            m_state[id] = message["data"]["state"];
            m_at[id] = now;
        }
        co_return Result<void>{};
    }
    std::map<std::int64_t, std::string> states() {
        std::lock_guard lock(m_mutex);
        return m_state;
    }
    std::chrono::steady_clock::time_point at(std::int64_t id) {
        std::lock_guard lock(m_mutex);
        return m_at[id];
    }

  private:
    std::mutex m_mutex;
    std::map<std::int64_t, std::string> m_state;
    std::map<std::int64_t, std::chrono::steady_clock::time_point> m_at;
};

// The process's resident memory, threads and open files, as one line after `label`.
void print_usage(const char* label) {
    std::size_t fds = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++fds;
    std::printf("%s jobs=%zu rss_kib=%ld threads=%ld open_files=%zu\n", label, job_tracker().size(),
                status_field("VmRSS:"), status_field("Threads:"), fds);
    std::fflush(stdout);
}

int track_jobs(const AppHandle& app, const std::string& url, const std::string& queue, int count) {
    print_usage("before");
    auto sender = std::make_shared<TimingSender>();
    BridgeServices services;
    std::vector<std::future<std::optional<nlohmann::json>>> sent;
    for (int i = 0; i < count; ++i) {
        nlohmann::json request = {
            {"type", "printPdf"},
            {"data",
             {{"pdfUrl", url}, {"printerName", queue}, {"printerTemp", "t" + std::to_string(i)},
              {"track", true}}}};
        auto text = std::make_shared<std::string>(request.dump());
        auto task = [](std::shared_ptr<std::string> text, AppHandle app, SenderHandle sender,
                       const BridgeServices* services)
            -> asio::awaitable<std::optional<nlohmann::json>> {
            co_return co_await handle_text(*text, app, sender, *services);
        };
        sent.push_back(asio::co_spawn(app->runtime().executor(),
                                      task(text, app, sender, &services), asio::use_future));
    }
    // A print that was refused answers here instead of being followed.
    int refused = 0;
    for (auto& f : sent) {
        if (auto reply = f.get()) {
            if (refused++ == 0) std::fprintf(stderr, "refused: %s\n", reply->dump().c_str());
        }
    }
    if (refused) std::fprintf(stderr, "%d of %d prints refused\n", refused, count);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        auto states = sender->states();
        std::size_t held = 0;
        for (const auto& [id, state] : states) held += state == "held";
        if (held == static_cast<std::size_t>(count - refused)) break;
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "only %zu of %d jobs held\n", held, count - refused);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    print_usage("held");
    // A handful of jobs is enough for the delay; each is canceled on its own.
    int measured = 0;
    for (const auto& [id, state] : sender->states()) {
        if (measured++ == 10) break;
        std::string line = "cancel " + std::to_string(id);
        if (std::system(line.c_str()) != 0) return 1;
        auto final_at = std::chrono::steady_clock::now();
        while (sender->states()[id] != "canceled") {
            if (std::chrono::steady_clock::now() > deadline) return 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        double ms = std::chrono::duration<double, std::milli>(sender->at(id) - final_at).count();
        std::printf("final_to_message_ms=%.1f\n", ms);
    }
    std::system(("cancel -a " + queue).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    auto app = testing::make_headless_app(std::make_shared<testing::HeadlessShell>());
    set_printer_backend(make_cups_backend());
    if (mode == "download" && argc == 4) {
        auto result = run_task(app, download_pdf(argv[2], argv[3]));
        if (!result) {
            std::fprintf(stderr, "%s\n", result.error().text.c_str());
            return 1;
        }
        std::printf("peak_kib=%ld\n", peak_rss_kib());
        return 0;
    }
    if (mode == "print" && argc == 5) {
        std::string url = argv[2], queue = argv[3];
        int rounds = std::atoi(argv[4]);
        auto scratch = *platform::print_base_folder(app->config().identifier) / "bench-download.pdf";
        for (int i = 0; i < rounds; ++i) {
            // Each round starts when a line arrives, so that the driver can take turns with
            // the reference commands under the same moment of the machine.
            if (std::string go; !std::getline(std::cin, go)) return 1;
            nlohmann::json data = {{"pdfUrl", url}, {"printerName", queue}};
            auto start = std::chrono::steady_clock::now();
            auto reply = run_task(app, handle_print_pdf(app, data));
            double print_s = seconds_since(start);
            if (reply["type"] != "printSuccess") {
                std::fprintf(stderr, "%s\n", reply.dump().c_str());
                return 1;
            }
            start = std::chrono::steady_clock::now();
            auto downloaded = run_task(app, download_pdf(url, scratch));
            double download_s = seconds_since(start);
            if (!downloaded) return 1;
            std::printf("print_s=%.6f download_s=%.6f\n", print_s, download_s);
            std::fflush(stdout);
            // Let the queue drain so that every round meets the same scheduler state.
            std::string wait = "while [ -n \"$(lpstat -o " + queue + ")\" ]; do sleep 0.05; done";
            if (std::system(wait.c_str()) != 0) return 1;
        }
        return 0;
    }
    if (mode == "track" && argc == 5) {
        return track_jobs(app, argv[2], argv[3], std::atoi(argv[4]));
    }
    if (mode == "capabilities" && argc == 4) {
        std::string queue = argv[2];
        int rounds = std::atoi(argv[3]);
        auto backend = printer_backend();
        for (int i = 0; i < rounds; ++i) {
            cups_backend::forget_capabilities();
            auto start = std::chrono::steady_clock::now();
            auto first = backend->printer_capabilities(queue);
            double first_s = seconds_since(start);
            start = std::chrono::steady_clock::now();
            auto cached = backend->printer_capabilities(queue);
            double cached_s = seconds_since(start);
            if (!first || !cached || *first != *cached) {
                std::fprintf(stderr, "%s\n",
                             first ? "the cached answer differs" : first.error().display().c_str());
                return 1;
            }
            std::printf("first_s=%.6f cached_s=%.6f media=%zu\n", first_s, cached_s,
                        first->media.size());
            std::fflush(stdout);
        }
        return 0;
    }
    std::fprintf(stderr,
                 "usage: printing_bench download URL FILE | print URL QUEUE ROUNDS | "
                 "capabilities QUEUE ROUNDS\n");
    return 2;
}
