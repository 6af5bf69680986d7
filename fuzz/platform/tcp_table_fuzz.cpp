// Fuzz target for the reader of the Windows TCP table with owner processes
// (platform/tcp_table.hpp). The first 12 bytes are the connection asked about (our end, then the
// peer's: four address bytes and a big-endian port each); the rest is the table as
// GetExtendedTcpTable returns it, whose declared count and size need not agree.
//
// It stops (traps) when:
//   - the rows read are not as many as both the count and the size allow;
//   - a row read does not give back its bytes (a field read from the wrong place);
//   - a look-up names an owner other than the first matching row's, as the raw bytes say, or
//     names none when a row matches (the connection asked about, its mirror, the listener on
//     our end and on the peer's).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>

#include "invariant.hpp"
#include "platform/tcp_table.hpp"

namespace {

using namespace merivane::platform;

using fuzz_support::check;

std::uint32_t le32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0] | at[1] << 8 | at[2] << 16) |
           static_cast<std::uint32_t>(at[3]) << 24;
}

SocketAddress end_at(const std::uint8_t* at) {
    SocketAddress end;
    std::copy(at, at + 4, end.address.begin());
    end.port = static_cast<std::uint16_t>(at[4] << 8 | at[5]);
    return end;
}

// The bytes of an end as the table stores it: its address, then its port's field (network order
// in the low 16 bits, which come first).
bool row_end_is(const std::uint8_t* address, const std::uint8_t* port, const SocketAddress& end) {
    return std::memcmp(address, end.address.data(), 4) == 0 && port[0] == (end.port >> 8) &&
           port[1] == (end.port & 0xFF);
}

std::size_t rows_there(std::span<const std::uint8_t> table) {
    if (table.size() < 4) return 0;
    return std::min<std::size_t>(le32(table.data()), (table.size() - 4) / 24);
}

// The owner of the peer's end, read straight from the bytes.
std::optional<std::uint32_t> expected_connection_owner(std::span<const std::uint8_t> table,
                                                       const SocketAddress& local,
                                                       const SocketAddress& remote) {
    for (std::size_t i = 0; i < rows_there(table); ++i) {
        const std::uint8_t* row = table.data() + 4 + i * 24;
        if (le32(row) == 2) continue;
        if (row_end_is(row + 4, row + 8, remote) && row_end_is(row + 12, row + 16, local))
            return le32(row + 20);
    }
    return std::nullopt;
}

std::optional<std::uint32_t> expected_listener_owner(std::span<const std::uint8_t> table,
                                                     const SocketAddress& address) {
    SocketAddress any;
    any.port = address.port;
    std::optional<std::uint32_t> wildcard;
    for (std::size_t i = 0; i < rows_there(table); ++i) {
        const std::uint8_t* row = table.data() + 4 + i * 24;
        if (row_end_is(row + 4, row + 8, address)) return le32(row + 20);
        if (row_end_is(row + 4, row + 8, any)) wildcard = le32(row + 20);
    }
    return wildcard;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 12) return 0;
    SocketAddress ours = end_at(data), peer = end_at(data + 6);
    std::span<const std::uint8_t> table(data + 12, size - 12);

    auto rows = tcp_table::read_rows(table);
    check(rows.size() == rows_there(table), "rows read that the count or the size do not allow");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::uint8_t* at = table.data() + 4 + i * 24;
        const auto& row = rows[i];
        check(row.state == le32(at) && row.owner_pid == le32(at + 20), "a row's state or owner");
        check(row_end_is(at + 4, at + 8, row.local), "a row's own end");
        check(row_end_is(at + 12, at + 16, row.remote), "a row's far end");
        for (const auto* end : {&row.local, &row.remote}) {
            check(end->family == SocketAddress::Family::ipv4, "a row's end that is not IPv4");
            for (std::size_t b = 4; b < end->address.size(); ++b)
                check(end->address[b] == 0, "an IPv4 address with bytes beyond its four");
        }
    }

    check(tcp_table::connection_owner_pid(table, ours, peer) ==
              expected_connection_owner(table, ours, peer),
          "the owner of the connection asked about");
    check(tcp_table::connection_owner_pid(table, peer, ours) ==
              expected_connection_owner(table, peer, ours),
          "the owner of the mirrored connection");
    for (const auto& address : {ours, peer})
        check(tcp_table::listener_owner_pid(table, address) ==
                  expected_listener_owner(table, address),
              "the owner of a listener");
    return 0;
}
