#pragma once

#include "bridge/sender.hpp"
#include "core/app.hpp"
#include "core/runtime.hpp"

namespace merivane {

// One update run started by an "autoUpdater" request: check, download and verify, ask the
// user, install. Reports every stage as an "updaterStatus" message through `sender`.
asio::awaitable<void> run_update_flow(AppHandle app, SenderHandle sender);

}  // namespace merivane
