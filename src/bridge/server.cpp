#include "bridge/server.hpp"

#include "core/log.hpp"

namespace merivane {

asio::awaitable<Result<void>> run_bridge_server(AppHandle app) {
    log_info("bridge server not built yet");
    co_return Result<void>{};
}

}  // namespace merivane
