// The cost of filling a document's pages to the paper (bench/printing/fill.sh drives it):
//
//   fill_bench FILE ROUNDS
//       fills FILE to A5 ROUNDS times as a print on Windows does it (read the document, write
//       the copy beside it, remove the copy) and prints one line per round
//       "fill_s=<seconds> bytes=<size of the copy>" (or "refused=<why>" for a document that
//       cannot be filled), then "pages=<n> peak_kib=<VmHWM>"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "printing/paper_fill.hpp"
#include "printing/pdf_document.hpp"

using namespace merivane;

namespace {

long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: fill_bench FILE ROUNDS\n");
        return 2;
    }
    const std::filesystem::path file = argv[1];
    const int rounds = std::atoi(argv[2]);
    const FillPaper a5{148, 210, PaperTurn::as_page};
    for (int i = 0; i < rounds; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto copy = write_filled_copy(file, file.parent_path(), "bench-fill-", a5);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!copy) {
            // A document that is refused is timed to its refusal.
            std::printf("fill_s=%.6f refused=%s\n", seconds, copy.error().text.c_str());
            continue;
        }
        std::printf("fill_s=%.6f bytes=%ju\n", seconds,
                    static_cast<std::uintmax_t>(std::filesystem::file_size(*copy)));
        std::filesystem::remove(*copy);
    }
    // The peak of the fills, before this program reads the document itself.
    const long peak = peak_rss_kib();
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto doc = pdf::Document::load(std::move(bytes));
    auto pages = doc ? doc->pages() : Result<std::vector<pdf::Page>>(std::unexpected(doc.error()));
    std::printf("pages=%zu peak_kib=%ld\n", pages ? pages->size() : 0, peak);
    return 0;
}
