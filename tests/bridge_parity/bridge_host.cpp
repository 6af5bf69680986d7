// A bridge on a free loopback port, serving a fixed set of print folders: what the request
// table of compare_bridges.py is sent to, built the same way on every platform, with the
// client's update run. Prints
// "listening <port>" once the bridge accepts connections and runs until its standard input
// ends. MERIVANE_TEST_UPDATE_ENDPOINT, when set, replaces the built-in update endpoint, so that
// an "autoUpdater" request checks a loopback update server. With --any-account
// (or MERIVANE_BRIDGE_ANY_ACCOUNT set) the bridge serves every local process, for systems that
// cannot name a connection's owner (wine names none for a process that is not its own).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <string>

#include "app/update_wiring.hpp"
#include "bridge/server.hpp"
#include "core/runtime.hpp"
#include "platform/folders.hpp"
#ifdef _WIN32
#include "printing/win32/spooler_backend.hpp"
#else
#include "printing/cups/cups_backend.hpp"
#endif
#include "support/headless_shell.hpp"

namespace fs = std::filesystem;
using namespace merivane;

namespace {

fs::path utf8(std::string_view text) {
    return fs::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

void write_file(const fs::path& path, std::size_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << std::string(size, 'x');
}

// The print folders in the bridge's temporary folder. Sizes count only the files directly in
// a folder: "taviroprint" measures 3345, "打印" 700, "measured" 1000.
void make_fixture(const fs::path& temp) {
    for (const char* name : {"taviroprint", "打印", "measured", "cleared"})
        fs::remove_all(temp / utf8(name));
    write_file(temp / "taviroprint" / "a.pdf", 1000);
    write_file(temp / "taviroprint" / utf8("打印 2.pdf"), 2345);
    write_file(temp / "taviroprint" / "sub" / "inner.pdf", 5000);
    write_file(temp / utf8("打印") / "x.pdf", 700);
    write_file(temp / "measured" / "job.pdf", 1000);
    write_file(temp / "cleared" / "one.pdf", 10);
    write_file(temp / "cleared" / "deep" / "two.pdf", 20);
}

}  // namespace

int main(int argc, char** argv) {
    auto config = builtin_config();
    if (!config) {
        std::fprintf(stderr, "no configuration: %s\n", config.error().text.c_str());
        return 1;
    }
    if (const char* endpoint = std::getenv("MERIVANE_TEST_UPDATE_ENDPOINT"); endpoint && *endpoint)
        config->update_endpoint = endpoint;
    auto app = testing::make_headless_app(std::make_shared<testing::HeadlessShell>(), *config);
    // The printers of this system; the Windows services print with no engine.
#ifdef _WIN32
    set_printer_backend(make_spooler_backend(nullptr));
#else
    set_printer_backend(make_cups_backend());
#endif
    auto temp = platform::print_base_folder(app->config().identifier);
    if (!temp) {
        std::fprintf(stderr, "no temporary folder: %s\n", temp.error().text.c_str());
        return 1;
    }
    make_fixture(*temp);

    Runtime runtime(2);
    auto listening = std::make_shared<std::promise<std::uint16_t>>();
    auto port = listening->get_future();
    BridgeListenOptions options;
    options.endpoint = asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    options.on_listening = [listening](std::uint16_t p) { listening->set_value(p); };
    options.services = client_bridge_services();
    // The update run passes the host's own arguments to the client it restarts, so a test of it
    // asks through the environment instead.
    if ((argc > 1 && std::string(argv[1]) == "--any-account") ||
        std::getenv("MERIVANE_BRIDGE_ANY_ACCOUNT"))
        options.peers = PeerAccounts::any_account;
    asio::co_spawn(
        runtime.io(),
        [](AppHandle app, BridgeListenOptions options) -> asio::awaitable<void> {
            auto result = co_await run_bridge_server(app, std::move(options));
            if (!result) std::fprintf(stderr, "bridge ended: %s\n", result.error().text.c_str());
            std::fflush(stderr);
            std::_Exit(1);
        }(app, std::move(options)),
        asio::detached);
    std::printf("listening %u\n", static_cast<unsigned>(port.get()));
    std::fflush(stdout);

    std::string line;
    while (std::getline(std::cin, line)) {
    }
    // Connections may still be open; the process ends without waiting for them.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}
