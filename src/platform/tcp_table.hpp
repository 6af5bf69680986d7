#pragma once

// The IPv4 TCP table with owner processes as Windows returns it (GetExtendedTcpTable with
// TCP_TABLE_OWNER_PID_*: a MIB_TCPTABLE_OWNER_PID), read from its bytes. Portable and without
// system calls: the table is read as outside input (its count is believed only as far as the
// buffer holds whole rows, nothing is trusted to be aligned), so that the Linux build tests and
// fuzzes the same reader the Windows build uses.
//
// The layout: a 32-bit row count, then the rows, six 32-bit fields each (state, local address,
// local port, remote address, remote port, owner process id), little-endian as on every Windows
// machine. Addresses are in network byte order; a port is in network byte order in the low
// 16 bits of its field.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/socket_owner.hpp"

namespace merivane::platform::tcp_table {

inline constexpr std::size_t kCountSize = 4;
inline constexpr std::size_t kRowSize = 24;
// MIB_TCP_STATE_LISTEN.
inline constexpr std::uint32_t kListen = 2;

struct Row {
    std::uint32_t state = 0;
    SocketAddress local;   // IPv4
    SocketAddress remote;  // IPv4
    std::uint32_t owner_pid = 0;
};

// The rows of a table: as many as both its count and its size allow (a table cut short, or
// one whose count the buffer does not hold, gives the rows that are there).
std::vector<Row> read_rows(std::span<const std::uint8_t> table);

// The owner process of the peer's end of the IPv4 connection whose ends are `local` (ours) and
// `remote` (the peer's): the first row that is not a listener, whose own end is `remote` and
// whose far end is `local`. Nothing when no row is.
std::optional<std::uint32_t> connection_owner_pid(std::span<const std::uint8_t> table,
                                                  const SocketAddress& local,
                                                  const SocketAddress& remote);

// The owner process of the listener on the IPv4 `address` in a table of listeners (every row
// is taken for one): the first row on its port with exactly its address, else the last row on
// its port with the wildcard address. Nothing when no row is.
std::optional<std::uint32_t> listener_owner_pid(std::span<const std::uint8_t> table,
                                                const SocketAddress& address);

}  // namespace merivane::platform::tcp_table
