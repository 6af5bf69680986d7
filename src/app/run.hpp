#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "core/app.hpp"
#include "printing/download.hpp"
#include "printing/printer_backend.hpp"
#include "shell/app_shell.hpp"
#include "shell/page_api.hpp"

namespace merivane {

// Makes this platform's printer backend once the shell exists (the Windows backend prints in
// the shell's hidden windows). Called once, on the thread that becomes the UI thread.
using PrinterBackendMaker =
    std::function<std::shared_ptr<PrinterBackend>(const std::shared_ptr<AppShell>& shell)>;

// How long a print download waits for the main window's cookies before it goes without them.
// The cookie store answers in milliseconds; a UI thread busy with a dialog's nested loop still
// answers.
inline constexpr std::chrono::milliseconds kDownloadCookieWait{5000};

// The cookie source of the print downloads: what the main window's webview holds for an
// address. Called on the download's thread.
DownloadCookieSource main_window_cookies(std::shared_ptr<WindowShell> shell);

// The process entry: builds the application context on an 8 MiB thread, assembles the shell,
// installs the printer backend `make_printers` makes and runs the event loop. Does not return.
[[noreturn]] void run(const PrinterBackendMaker& make_printers);

// The application's own page commands. Answers "get_printers" (arguments ignored) from a thread
// of its own and returns false for every other name. Runs on the UI thread and returns at once.
bool handle_page_command(const PageCall& call, const PageReply& reply);

// The set-up hook: starts the bridge server task (with the update run) and the webview
// customisation of "main".
// Runs once, on the UI thread, after the configured windows exist.
void on_setup(const AppHandle& app);

}  // namespace merivane
