#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace merivane {

// Where an update run reports its stages: the stage ("checking", "latest", "error", ...) and
// the text shown for it. Completes once the report has gone out or could not go out (a run goes
// on either way); never fails.
using UpdateReporter =
    std::function<asio::awaitable<void>(std::string_view stage, std::string text)>;

// One update run, as a page's "autoUpdater" request starts it: check, download and verify, ask
// the user, install. Reports every stage through `report`. Runs on the runtime; network, disk
// and the dialog wait on blocking-pool threads, so no runtime worker is held. Ends the process
// with status 0 after a successful installation.
asio::awaitable<void> run_update_flow(AppHandle app, UpdateReporter report);

// The last stages of a run once version `version` is downloaded and verified: asks the user
// and, on Yes, runs `install` on a blocking-pool thread. Reports "cancelled"; or "installing",
// then after a failure "error" (and shows it); after a successful install the windows are
// closed and the process ends with status 0.
asio::awaitable<void> confirm_and_install(AppHandle app, UpdateReporter report,
                                          std::string version,
                                          std::function<Result<void>()> install);

// The question asked before installing version `version`.
std::string update_question(const std::string& version);

// Asks the update question with this system's Yes/No dialog: the window shell's on Linux, the
// native message box on Windows. Blocks until answered: call it on a blocking-pool thread.
DialogAnswer ask_update_question(WindowShell& shell, const std::string& version);

}  // namespace merivane
