#pragma once

// The bridge's side of an update run: its stages reach the page that asked for it as
// "updaterStatus" messages on that page's connection.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "bridge/sender.hpp"
#include "core/runtime.hpp"

namespace merivane {

// The answer to "autoUpdater" when the bridge was started without an update run to start.
inline constexpr const char* kNoUpdateServiceText = "更新服务不可用: 此程序没有更新功能";

// {"data":status,"message":text,"type":"updaterStatus"}
nlohmann::json update_status_message(std::string_view status, std::string_view text);

// Sends one "updaterStatus" message on the requesting connection. A failed send (the page has
// gone) writes one console line and is otherwise ignored: the update goes on.
asio::awaitable<void> send_update_status(SenderHandle sender, std::string_view status,
                                         std::string text);

}  // namespace merivane
