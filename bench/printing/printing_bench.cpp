// The client's side of the printing benchmark (bench/printing/run.sh drives it):
//
//   printing_bench download URL FILE
//       downloads with the print job's download step; prints "peak_kib=<VmHWM>"
//   printing_bench print URL QUEUE ROUNDS
//       runs ROUNDS print jobs through handle_print_pdf (no bridge: the function the bridge
//       calls for a "printPdf" request) and, for each, the download step alone; prints one line
//       "print_s=<seconds> download_s=<seconds>" per round
//
//   printing_bench capabilities QUEUE ROUNDS
//       asks for the queue's capabilities with an empty cache and again from the cache; prints
//       one line "first_s=<seconds> cached_s=<seconds> media=<count>" per round
//
// The print folders go to TMPDIR; CUPS_SERVER names the scheduler.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <boost/asio/use_future.hpp>

#include "platform/folders.hpp"
#include "printing/cups/cups_backend.hpp"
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
