#pragma once

// The kernel's socket diagnostics for TCP (netlink NETLINK_SOCK_DIAG, inet_diag): building a
// request and reading the kernel's answer. Pure functions, without a socket: the answer is
// read as outside input (every length checked, nothing trusted to be aligned), so that a
// fuzz target can call the reader on any bytes.

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "platform/socket_owner.hpp"

namespace merivane::platform::sock_diag {

// One TCP socket as the kernel describes it.
struct TcpSocket {
    SocketAddress local;
    SocketAddress remote;
    std::uint8_t state = 0;  // TCP_ESTABLISHED, TCP_LISTEN, … (netinet/tcp.h numbering)
    std::uint32_t uid = 0;   // the owner of the socket's file
    std::uint32_t inode = 0;
};

// What one datagram of the answer held.
struct Batch {
    std::vector<TcpSocket> sockets;
    bool done = false;  // the answer is complete (an exact look-up's one reply, or the end
                        // of a dump)
};

inline constexpr std::uint8_t kTcpEstablished = 1;
inline constexpr std::uint8_t kTcpListen = 10;

// The request for exactly the socket whose own address is `local` and whose peer is
// `remote`, in any state.
std::vector<std::uint8_t> exact_request(const SocketAddress& local, const SocketAddress& remote,
                                        std::uint32_t sequence);

// The request for every listening TCP socket of `family`.
std::vector<std::uint8_t> listeners_request(SocketAddress::Family family, std::uint32_t sequence);

// Reads one datagram of the kernel's answer to the request numbered `sequence` (the caller
// makes sure that the kernel sent it). Messages of other numbers are skipped. An error message fails with the kernel's reason ("No such file or
// directory" is "no such socket"); a malformed datagram fails with what is wrong with it.
Result<Batch> read_answer(std::span<const std::uint8_t> datagram, std::uint32_t sequence);

}  // namespace merivane::platform::sock_diag
