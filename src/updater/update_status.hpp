#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "bridge/sender.hpp"
#include "core/runtime.hpp"

namespace merivane {

// {"data":status,"message":text,"type":"updaterStatus"}
nlohmann::json update_status_message(std::string_view status, std::string_view text);

// Sends one "updaterStatus" message on the requesting connection. A failed send (the page has
// gone) writes one console line and is otherwise ignored: the update goes on.
asio::awaitable<void> send_update_status(const SenderHandle& sender, std::string_view status,
                                         std::string text);

}  // namespace merivane
