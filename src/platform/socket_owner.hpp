#pragma once

// Which local account owns a TCP socket of this machine. The bridge serves only the account
// that runs the client: at each handshake it asks who holds the far end of the loopback
// connection, and when its port is taken, who holds the listener. Linux asks the kernel's
// socket diagnostics (netlink sock_diag, as `ss -e` does); Windows the TCP table with owner
// processes and the owner's token.

#include <array>
#include <cstdint>
#include <string>

#include "core/result.hpp"

namespace merivane::platform {

// One end of a TCP connection: an IPv4 or IPv6 address in network byte order and a port.
struct SocketAddress {
    enum class Family : std::uint8_t { ipv4, ipv6 };
    Family family = Family::ipv4;
    std::array<std::uint8_t, 16> address{};  // IPv4 uses the first 4 bytes
    std::uint16_t port = 0;

    bool operator==(const SocketAddress&) const = default;
};

// "127.0.0.1:16888", "[::1]:16888".
std::string to_string(const SocketAddress& address);

// The account that owns a socket.
struct SocketOwner {
    bool is_own = false;   // the account this process runs as
    // For a log line: "nobody (uid 65534)", "HOST\\user (S-1-5-…)"; for a connection of our
    // own account on Linux only "uid 1000" (no look-up in the user database).
    std::string account;
};

// The owner of the socket at the far end of the connection whose ends are `local` (ours)
// and `remote` (the peer's): the socket whose own address is `remote` and whose peer is
// `local`. Fails with the reason when the owner cannot be determined (the peer's socket is
// gone or unknown to the system, the system names no owner, the owner cannot be inspected).
// A few system calls; safe on a runtime worker.
Result<SocketOwner> connection_peer_owner(const SocketAddress& local, const SocketAddress& remote);

// The owner of the socket listening on `address` (or on the wildcard address with its port).
// Fails with the reason when there is none or it cannot be determined.
Result<SocketOwner> listener_owner(const SocketAddress& address);

}  // namespace merivane::platform
