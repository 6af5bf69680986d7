#pragma once

#include "core/app.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace merivane {

// Listens on 127.0.0.1:16888 and serves every connection on its own task. Returns only when
// binding, listening or accepting fails.
asio::awaitable<Result<void>> run_bridge_server(AppHandle app);

}  // namespace merivane
