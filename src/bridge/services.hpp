#pragma once

// What the bridge asks of the layers above it. Start-up hands it in with the listener's options;
// the bridge itself includes nothing of those layers.

#include <functional>

#include "bridge/sender.hpp"
#include "core/app.hpp"

namespace merivane {

struct BridgeServices {
    // Starts an update run for an "autoUpdater" request that reports to the requesting
    // connection through `sender`, and returns at once. Runs on a runtime worker. Without it the
    // request is answered with an "updaterStatus" error.
    std::function<void(const AppHandle& app, const SenderHandle& sender)> start_update;
};

}  // namespace merivane
