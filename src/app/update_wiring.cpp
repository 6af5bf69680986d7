/*
 * Starts an update run on the application's runtime and passes each stage it reports to the
 * connection that asked.
 */
#include "app/update_wiring.hpp"

#include "bridge/update_status.hpp"

namespace merivane {

UpdateReporter connection_update_reporter(SenderHandle sender) {
    // The closure owns its handle, so it stays usable after this call returns.
    return [sender = std::move(sender)](std::string_view stage, std::string text) {
        return send_update_status(sender, stage, std::move(text));
    };
}

BridgeServices client_bridge_services() {
    return {.start_update = [](const AppHandle& app, const SenderHandle& sender) {
        app->runtime().spawn(run_update_flow(app, connection_update_reporter(sender)));
    }};
}

}  // namespace merivane
