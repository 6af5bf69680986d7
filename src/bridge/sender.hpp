#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace merivane {

// The sending half of one bridge connection, shared by the connection and the update flows
// started from it. Each send goes out as one whole text frame, in the order the senders
// reached the connection; after the connection has closed, sends fail.
class ConnectionSender {
  public:
    virtual ~ConnectionSender() = default;
    // Completes when the text has been written and flushed, or the attempt has failed.
    virtual asio::awaitable<Result<void>> send_text(std::string text) = 0;
};

using SenderHandle = std::shared_ptr<ConnectionSender>;

// The wire form of a bridge message: compact, members of every object in ascending byte order
// of their names, non-ASCII as raw UTF-8, invalid UTF-8 replaced by U+FFFD.
std::string encode_message(const nlohmann::json& message);

// Encodes and sends one bridge message.
asio::awaitable<Result<void>> send_message(const SenderHandle& sender,
                                           const nlohmann::json& message);

}  // namespace merivane
