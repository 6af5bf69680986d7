/*
 * Decodes the raw bytes of a TCP table into rows and searches them for an owning process id. Both
 * look-ups decode the whole table through read_rows on each call, then scan it in table order;
 * nothing is kept between calls. Ends are compared by port and the first four address bytes, so
 * the family field plays no part.
 */
#include "platform/tcp_table.hpp"

#include <algorithm>

namespace merivane::platform::tcp_table {
namespace {

std::uint32_t little_endian(const std::uint8_t* at) {
    // Assembled byte by byte, so neither the pointer's alignment nor the host's byte order
    // matters.
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// An address field (network order: its bytes are the address's) and a port field (network
// order in the low 16 bits, which little-endian puts first).
SocketAddress ipv4_end(const std::uint8_t* address, const std::uint8_t* port) {
    SocketAddress end;
    std::copy(address, address + 4, end.address.begin());
    // Bytes 0x41 0xF8 give 0x41F8, port 16888.
    end.port = static_cast<std::uint16_t>(port[0] << 8 | port[1]);
    return end;
}

bool same_ipv4(const SocketAddress& a, const SocketAddress& b) {
    return a.port == b.port &&
           std::equal(a.address.begin(), a.address.begin() + 4, b.address.begin());
}

}  // namespace

std::vector<Row> read_rows(std::span<const std::uint8_t> table) {
    std::vector<Row> rows;
    if (table.size() < kCountSize) return rows;
    // The size check above keeps this subtraction from wrapping. A 60-byte table has room for 2
    // whole rows, so a count of 5 is cut to 2.
    std::size_t room = (table.size() - kCountSize) / kRowSize;
    std::size_t count = std::min<std::size_t>(little_endian(table.data()), room);
    rows.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* at = table.data() + kCountSize + i * kRowSize;
        rows.push_back(Row{little_endian(at), ipv4_end(at + 4, at + 8), ipv4_end(at + 12, at + 16),
                           little_endian(at + 20)});
    }
    return rows;
}

std::optional<std::uint32_t> connection_owner_pid(std::span<const std::uint8_t> table,
                                                  const SocketAddress& local,
                                                  const SocketAddress& remote) {
    for (const Row& row : read_rows(table)) {
        if (row.state == kListen) continue;
        if (same_ipv4(row.local, remote) && same_ipv4(row.remote, local)) return row.owner_pid;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> listener_owner_pid(std::span<const std::uint8_t> table,
                                                const SocketAddress& address) {
    std::optional<std::uint32_t> wildcard;
    SocketAddress any;
    any.port = address.port;
    for (const Row& row : read_rows(table)) {
        if (row.local.port != address.port) continue;
        if (same_ipv4(row.local, address)) return row.owner_pid;
        // Remembered rather than returned, because a later row with the exact address takes
        // precedence.
        if (same_ipv4(row.local, any)) wildcard = row.owner_pid;
    }
    return wildcard;
}

}  // namespace merivane::platform::tcp_table
