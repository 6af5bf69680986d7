#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "core/app.hpp"
#include "core/runtime.hpp"

namespace merivane {

// Runs one "printPdf" request to its end and returns its one reply, {"data":…,"type":…}.
// `data` is the request's "data" member, absent when the request has none. Never fails.
asio::awaitable<nlohmann::json> handle_print_pdf(AppHandle app, std::optional<nlohmann::json> data);

}  // namespace merivane
