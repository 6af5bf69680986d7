#pragma once

#include "bridge/sender.hpp"
#include "core/app.hpp"
#include "core/runtime.hpp"

namespace merivane {

// One update run started by an "autoUpdater" request: check, download and verify, ask the
// user, install. Reports every stage as an "updaterStatus" message through `sender`. Runs on
// the runtime; network, disk and the dialog wait on blocking-pool threads, so no runtime
// worker is held. Ends the process with status 0 after a successful installation.
asio::awaitable<void> run_update_flow(AppHandle app, SenderHandle sender);

// The question asked before installing version `version`.
std::string update_question(const std::string& version);

}  // namespace merivane
