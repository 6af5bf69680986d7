// The real bridge for the load benchmark: run_bridge_server of merivane_bridge on a free
// loopback port, in an application on a headless window shell (no GTK), with the runtime the
// client uses. Prints "port N" once it listens; runs until it is killed.

#include <sys/resource.h>

#include <cstdio>
#include <future>

#include "bridge/server.hpp"
#include "core/runtime.hpp"
#include "printing/cups/cups_backend.hpp"
#include "support/headless_shell.hpp"

int main() {
    using namespace merivane;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    auto config = builtin_config();
    if (!config) return 1;
    // The greeting lists the printers as the client's does.
    set_printer_backend(make_cups_backend());
    auto app = std::make_shared<App>(*config, std::make_shared<testing::HeadlessShell>());

    BridgeListenOptions options;
    options.endpoint = asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    options.on_listening = [](std::uint16_t port) {
        std::fprintf(stderr, "port %u\n", port);
        std::fflush(stderr);
    };
    std::promise<std::string> ended;
    auto serve = [](AppHandle app, BridgeListenOptions options,
                    std::promise<std::string>& ended) -> asio::awaitable<void> {
        auto result = co_await run_bridge_server(app, std::move(options));
        ended.set_value(result ? "" : result.error().text);
    };
    app->runtime().spawn(serve(app, std::move(options), ended));
    std::string error = ended.get_future().get();
    std::fprintf(stderr, "bridge ended: %s\n", error.c_str());
    return 1;
}
