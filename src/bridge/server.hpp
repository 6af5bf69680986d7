#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "bridge/handshake_policy.hpp"
#include "bridge/sender.hpp"
#include "bridge/services.hpp"
#include "core/app.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace merivane {

// The bridge's address: loopback only, so that nothing on the network can reach it.
inline constexpr const char* kBridgeAddress = "127.0.0.1";
inline constexpr std::uint16_t kBridgePort = 16888;

// Whose connections the bridge serves.
enum class PeerAccounts {
    // Only connections from processes of the account that runs the client: the handshake of
    // any other is refused with 403 before anything the connection sent is read.
    own_account,
    // Every local process. Only for benchmarks that measure the check and for test hosts on
    // systems that cannot name the owners of connections.
    any_account,
};

struct BridgeListenOptions {
    asio::ip::tcp::endpoint endpoint{asio::ip::make_address_v4(kBridgeAddress), kBridgePort};
    // Called once the listener is ready, with its port (useful with port 0). Runs on a
    // runtime worker and must not block.
    std::function<void(std::uint16_t port)> on_listening;
    // Called with each connection's sender once its greeting has gone out, on the connection's
    // task (tests use it to send from several tasks at once). Must not block.
    std::function<void(const SenderHandle&)> on_greeted;
    // Called on the connection's task once the handshake has been answered, before the
    // printers are listed for the greeting (tests use it to hold a greeting back until the
    // client has done something). May block its runtime worker for a moment.
    std::function<void()> before_greeting;
    // What the connections' requests need from above the bridge (the update run).
    BridgeServices services;
    PeerAccounts peers = PeerAccounts::own_account;
};

// What every connection of one listener shares.
struct ConnectionSettings {
    HandshakePolicy policy;
    std::function<void(const SenderHandle&)> on_greeted;
    std::function<void()> before_greeting;
    BridgeServices services;
    PeerAccounts peers = PeerAccounts::own_account;
};

// Listens on 127.0.0.1:16888 and serves every connection on its own task, with `services`.
// Returns only when binding, listening or accepting fails. Run it on the application's runtime.
asio::awaitable<Result<void>> run_bridge_server(AppHandle app, BridgeServices services);

// The same on another address (tests and benchmarks use a free port). The Host header of a
// handshake must then name the port actually listened on.
asio::awaitable<Result<void>> run_bridge_server(AppHandle app, BridgeListenOptions options);

// Serves one accepted connection: handshake, greeting, then one message at a time until the
// page goes. Fails only when the handshake or the greeting fails.
asio::awaitable<Result<void>> serve_connection(asio::ip::tcp::socket socket, AppHandle app,
                                               std::shared_ptr<const ConnectionSettings> settings);

}  // namespace merivane
