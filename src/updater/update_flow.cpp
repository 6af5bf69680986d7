#include "updater/update_flow.hpp"

#include "core/log.hpp"

namespace merivane {

asio::awaitable<void> run_update_flow(AppHandle app, SenderHandle sender) {
    log_error("update flow not available yet");
    co_return;
}

}  // namespace merivane
