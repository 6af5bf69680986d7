#pragma once

#include "core/app.hpp"
#include "shell/page_api.hpp"

namespace merivane {

// The process entry: assembles the shell, builds the application context on an 8 MiB thread,
// runs the event loop. Does not return.
[[noreturn]] void run();

// The application's own page commands. Answers "get_printers" (arguments ignored) from a thread
// of its own and returns false for every other name. Runs on the UI thread and returns at once.
bool handle_page_command(const PageCall& call, const PageReply& reply);

// The set-up hook: starts the bridge server task and the webview customisation of "main".
// Runs once, on the UI thread, after the configured windows exist.
void on_setup(const AppHandle& app);

}  // namespace merivane
