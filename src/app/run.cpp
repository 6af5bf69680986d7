#include "app/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "app/update_wiring.hpp"
#include "app/updater_page_commands.hpp"
#include "bridge/server.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "shell/customizer.hpp"
#include "shell/window_registry.hpp"
#include "updater/installer.hpp"

namespace merivane {
namespace {

// Builds the application context on a thread of its own with an 8 MiB stack.
Result<AppConfig> build_context() {
    Result<AppConfig> config = fail("not built");
    auto ran = platform::run_on_thread_with_stack(platform::kContextStackSize,
                                                  [&config] { config = builtin_config(); });
    if (!ran) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n",
                     ran.error().text.c_str());
        std::exit(1);
    }
    return config;
}

[[noreturn]] void exit_now(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

// How long a download in progress may go without a write before a starting client takes it
// for one that was abandoned.
constexpr std::chrono::minutes kAbandonedDownloadQuiet{10};

// The installer of an update holds its file while it runs and the client that started it has
// ended, so the file goes here, when the installer has started the client again: it is tried
// for two minutes (the installer is ending), then at the next start.
// Elsewhere the package is installed from the update folder while this client waits, so all
// that can be left there is the download of a client that was ended mid-way.
void remove_leftover_installers_later() {
    if constexpr (platform::kSystem != platform::System::windows) {
        try {
            std::thread([] {
                if (auto folder = update_folder())
                    remove_abandoned_downloads(*folder, kAbandonedDownloadQuiet);
            }).detach();
        } catch (const std::system_error&) {
        }
        return;
    }
    auto folder = installer_folder();
    if (!folder) return;
    try {
        std::thread([folder = std::move(*folder)] {
            remove_leftover_installers(folder, std::chrono::seconds(5), std::chrono::minutes(2));
        }).detach();
    } catch (const std::system_error&) {
    }
}

}  // namespace

DownloadCookieSource main_window_cookies(std::shared_ptr<WindowShell> shell) {
    return [shell = std::move(shell)](const std::string& url) {
        return shell->webview_cookies(std::string(kMainWindowLabel), url, kDownloadCookieWait);
    };
}

bool handle_page_command(const PageCall& call, const PageReply& reply) {
    if (call.command != "get_printers") return false;
    // Asking CUPS may take as long as its time limit (a remote or stalled server): the answer
    // comes from a thread of its own, never from the UI thread.
    auto answer = [reply] {
        try {
            auto printers = printer_backend()->list_printers();
            if (printers) {
                reply.resolve(printers_to_page_json(*printers).dump(
                    -1, ' ', false, nlohmann::json::error_handler_t::replace));
            } else {
                reply.reject(nlohmann::json(printers.error().text)
                                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            }
        } catch (const std::exception& e) {
            reply.reject(nlohmann::json(e.what()).dump(-1, ' ', false,
                                                       nlohmann::json::error_handler_t::replace));
        }
    };
    try {
        std::thread(std::move(answer)).detach();
    } catch (const std::system_error& e) {
        reply.reject(nlohmann::json(e.what()).dump(-1, ' ', false,
                                                   nlohmann::json::error_handler_t::replace));
    }
    return true;
}

void on_setup(const AppHandle& app) {
    remove_leftover_installers_later();
    AppHandle server_app = app;
    app->runtime().spawn([](AppHandle app) -> asio::awaitable<void> {
        auto result = co_await run_bridge_server(app, client_bridge_services());
        if (!result) log_error("WebSocket server error: " + result.error().text);
    }(server_app));
}

void run(const PrinterBackendMaker& make_printers) {
    auto config = build_context();
    if (!config) {
        std::fprintf(stderr, "[taviro] the configuration context failed during creation: %s\n",
                     config.error().text.c_str());
        exit_now(101);
    }
    auto made = create_app_shell(*config);
    if (!made) exit_now(made.error());
    auto shell = std::move(*made);
    set_printer_backend(make_printers(shell));
    set_download_cookie_source(main_window_cookies(shell));
    auto app = std::make_shared<App>(std::move(*config), shell);
    shell->set_handlers({
        .commands = {.page_command = handle_page_command,
                     .plugin_command = make_updater_page_commands(app)},
        .on_setup = [app] { on_setup(app); },
        .customize = [app](const std::string& label,
                           WebviewAdapter& webview) { customize_webview(webview, app, label); },
    });
    int status = shell->run();
    // Connections and update flows may still be running; the process ends with the last window.
    exit_now(status);
}

}  // namespace merivane
