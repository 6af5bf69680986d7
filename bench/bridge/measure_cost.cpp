// The cost of one "getDirectorySize" reply on the calling thread, without the network: the
// reply as the bridge builds it, the same work with the private base looked up and verified by
// path on every call, and the measuring of a fixed path alone (the floor). Prints nanoseconds
// per call; the print folder is empty, as in the load benchmark.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bridge/maintenance.hpp"
#include "bridge/protocol.hpp"
#include "core/app.hpp"
#include "platform/folders.hpp"

using namespace merivane;

namespace {

template <typename Work>
double nanoseconds_per_call(int calls, Work&& work) {
    std::uint64_t sink = 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) sink += work();
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (sink == 12345) std::puts("");
    return std::chrono::duration<double, std::nano>(elapsed).count() / calls;
}

}  // namespace

int main(int argc, char** argv) {
    int calls = argc > 1 ? std::atoi(argv[1]) : 200000;
    AppConfig config;
    config.identifier = "bench.measure-cost";
    App app(config, nullptr);
    auto base = platform::print_base_folder(app.config().identifier);
    if (!base) {
        std::fprintf(stderr, "%s\n", base.error().text.c_str());
        return 1;
    }
    std::filesystem::create_directories(*base / "bench-empty");
    auto request = read_request(R"({"type":"getDirectorySize","directory":"bench-empty"})");
    const auto folder = *base / "bench-empty";

    auto reply = [&] { return reply_in_place(*request, app)->size(); };
    auto by_path = [&] {
        auto again = platform::print_base_folder(app.config().identifier);
        return measure_print_folder((*again / "bench-empty").c_str());
    };
    auto floor = [&] { return measure_print_folder(folder.c_str()); };
    for (int round = 0; round < 3; ++round) {
        std::printf(
            "round %d: reply %.0f ns, base by path + measure %.0f ns, measure alone %.0f ns\n",
            round + 1, nanoseconds_per_call(calls, reply), nanoseconds_per_call(calls, by_path),
            nanoseconds_per_call(calls, floor));
    }
    std::filesystem::remove_all(*base);
    return 0;
}
