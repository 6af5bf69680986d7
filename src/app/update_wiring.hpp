#pragma once

// Joins the update facility to the bridge: a page's "autoUpdater" request starts an update run
// that reports to that page's connection.

#include "bridge/sender.hpp"
#include "bridge/services.hpp"
#include "updater/update_flow.hpp"

namespace merivane {

// Reports an update run's stages to one connection as "updaterStatus" messages.
UpdateReporter connection_update_reporter(SenderHandle sender);

// What the bridge of this client needs from above it: the update run.
BridgeServices client_bridge_services();

}  // namespace merivane
