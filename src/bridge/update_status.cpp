/*
 * Builds an update stage's JSON message and sends it to the requesting connection, folding an
 * error result and an exception into one logged failure.
 */
#include "bridge/update_status.hpp"

#include "core/log.hpp"

namespace merivane {

nlohmann::json update_status_message(std::string_view status, std::string_view text) {
    return {{"type", "updaterStatus"}, {"data", status}, {"message", text}};
}

// status stays a view across the suspension, so its characters must outlive the task.
asio::awaitable<void> send_update_status(SenderHandle sender, std::string_view status,
                                         std::string text) {
    bool sent = false;
    try {
        auto result = co_await send_message(sender, update_status_message(status, text));
        sent = result.has_value();
    } catch (...) {
        sent = false;
    }
    if (!sent) log_error("推送 updaterStatus 失败");
}

}  // namespace merivane
