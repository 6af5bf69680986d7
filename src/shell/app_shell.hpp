#pragma once

// The application's window shell as start-up sees it, whatever the platform: one backend per
// platform (GTK and WebKitGTK on Linux) implements it, chosen by CMake.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "core/config.hpp"
#include "core/window_shell.hpp"
#include "shell/page_dispatch.hpp"

namespace merivane {

class AppShell : public WindowShell {
  public:
    // Handlers the shell calls on the UI thread.
    struct Handlers {
        PageCommandHandlers commands;
        std::function<void()> on_setup;  // once, after the configured windows exist
        // Adapts each window's webview, before its first navigation.
        std::function<void(const std::string& label, WebviewAdapter& webview)> customize;
    };

    // Set before run().
    virtual void set_handlers(Handlers handlers) = 0;

    // Initialises the windowing system, creates the configured windows, calls on_setup and
    // runs the event loop until the last window has closed. Returns the process exit status.
    // The calling thread becomes the UI thread.
    virtual int run() = 0;
};

// The shell of this platform's build. When it cannot start on this machine (on Windows: no
// WebView2 runtime), it has told the user why and the error is the process's exit status.
std::expected<std::shared_ptr<AppShell>, int> create_app_shell(const AppConfig& config);

}  // namespace merivane
