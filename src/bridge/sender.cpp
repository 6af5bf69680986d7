/*
 * Turns JSON messages into text and passes them to a connection's sender, whose result comes back
 * unchanged.
 */
#include "bridge/sender.hpp"

namespace merivane {

std::string encode_message(const nlohmann::json& message) {
    // With the default strict handler, dump would throw on invalid UTF-8.
    return message.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<Result<void>> send_message(const SenderHandle& sender,
                                           const nlohmann::json& message) {
    co_return co_await sender->send_text(encode_message(message));
}

}  // namespace merivane
