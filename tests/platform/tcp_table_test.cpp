// The reader of the Windows TCP table with owner processes, on made-up tables: both builds run
// these cases (the Windows build's look-ups call the same reader on the system's table).
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/tcp_table.hpp"

namespace merivane::platform {
namespace {

// Builds TCP tables byte by byte and checks which rows the reader takes from them and which
// process it names for an end. A Row goes through put32() and put_end() into table(), which puts
// the declared count in front and may cut the end off, so the count and the real size can
// disagree. A table is a count of 4 bytes followed by rows of 24: state, local end, remote end and
// process id. The ends ours and peer are shared by the cases and by the look-ups that are tested
// on them.
SocketAddress ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                   std::uint16_t port) {
    SocketAddress end;
    end.address = {a, b, c, d};
    end.port = port;
    return end;
}

// The fields stand in the order in which table() writes them, and the cases fill them by position.
struct Row {
    std::uint32_t state;
    SocketAddress local;
    SocketAddress remote;
    std::uint32_t pid;
};

// Writes the low byte first whatever the machine's own order is: 4242 is 0x1092 and becomes 92 10
// 00 00.
void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// An end as the table keeps it: the address bytes, then the port in network order in the low
// 16 bits of a little-endian field.
void put_end(std::vector<std::uint8_t>& out, const SocketAddress& end) {
    out.insert(out.end(), end.address.begin(), end.address.begin() + 4);
    // Port 16888 is 0x41F8, so the bytes are 41 F8 AB CD. The last two are filler that is not
    // zero: a reader that took all 32 bits as the port would find no match.
    out.insert(out.end(), {static_cast<std::uint8_t>(end.port >> 8),
                           static_cast<std::uint8_t>(end.port & 0xFF), 0xAB, 0xCD});
}

// A table that declares `count` rows and holds `rows`, cut to `keep` bytes when given.
std::vector<std::uint8_t> table(std::uint32_t count, const std::vector<Row>& rows,
                                std::optional<std::size_t> keep = std::nullopt) {
    std::vector<std::uint8_t> out;
    // The count is written as given and not taken from the rows, so a case can declare more or
    // fewer than follow.
    put32(out, count);
    for (const auto& row : rows) {
        put32(out, row.state);
        put_end(out, row.local);
        put_end(out, row.remote);
        put32(out, row.pid);
    }
    // The cut may fall inside a row or inside the count itself.
    if (keep) out.resize(*keep);
    return out;
}

constexpr std::uint32_t kEstablished = 5;  // MIB_TCP_STATE_ESTAB

const SocketAddress ours = ipv4(127, 0, 0, 1, 16888);
const SocketAddress peer = ipv4(127, 0, 0, 1, 50000);
// Fills the remote end of listener rows, which have no peer.
const SocketAddress any{};

TEST(TcpTable, ReadsTheRowsBothTheCountAndTheSizeAllow) {
    // The rows differ in state, ends or process id, so a row read from a wrong offset does not
    // pass for its neighbour.
    const std::vector<Row> three = {{tcp_table::kListen, ours, any, 100},
                                    {kEstablished, ours, peer, 100},
                                    {kEstablished, peer, ours, 4242}};
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::size_t rows;
    };
    // The expected number is the smaller of the declared count and the whole rows present. In the
    // cut case 4 + 48 + 13 = 65 bytes leave room for two rows of 24, and the 13 bytes of the third
    // do not count. A count of 0xFFFFFFFF times 24 does not fit in 32 bits, so the size has to set
    // the limit there.
    const Case cases[] = {
        {"count and size agree", table(3, three), 3},
        {"a count beyond the rows there", table(100, three), 3},
        {"a count of all 32 bits", table(0xFFFFFFFF, three), 3},
        {"a count short of the rows there", table(1, three), 1},
        {"the last row cut short", table(3, three, 4 + 2 * 24 + 13), 2},
        {"no rows", table(0, {}), 0},
        {"the count cut off", table(3, three, 2), 0},
        {"nothing at all", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto rows = tcp_table::read_rows(c.bytes);
        // Has to stop the test on a mismatch, because the loop below uses the same index in the
        // three source rows.
        ASSERT_EQ(rows.size(), c.rows);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].state, three[i].state);
            EXPECT_EQ(rows[i].local, three[i].local);
            EXPECT_EQ(rows[i].remote, three[i].remote);
            EXPECT_EQ(rows[i].owner_pid, three[i].pid);
        }
    }
}

TEST(TcpTable, FindsThePeersRowAndTheListener) {
    // Shares the port with ours but not the address, so a match on the port alone would name
    // process 9.
    const SocketAddress other = ipv4(10, 0, 0, 2, 16888);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        // An empty optional means that no owner is to be found.
        std::optional<std::uint32_t> peer_owner;  // of the connection ours <- peer
        // of the listener on ours: a look-up in the table of listeners, where every row is one
        std::optional<std::uint32_t> listener_owner;
    };
    // The peer's own row has the two ends swapped: its local end is peer and its remote end is
    // ours. So the first case expects 4242, and 100 would mean that our own row was taken. The
    // table cut to 4 + 47 bytes lacks one byte of its second row, which is enough to drop it. The
    // wildcard listener stands before the exact one to show that the better match wins over the
    // earlier row.
    const Case cases[] = {
        {"the peer's row, not our own end's nor the listener",
         table(3, {{tcp_table::kListen, ours, any, 100},
                   {kEstablished, ours, peer, 100},
                   {kEstablished, peer, ours, 4242}}),
         4242, 100},
        {"a listener row with the peer's ends is no connection",
         table(1, {{tcp_table::kListen, peer, ours, 4242}}), std::nullopt, std::nullopt},
        {"the peer's row beyond the declared count",
         table(1, {{kEstablished, ours, peer, 100}, {kEstablished, peer, ours, 4242}}),
         std::nullopt, 100},
        {"the peer's row cut short",
         table(2, {{kEstablished, ours, peer, 100}, {kEstablished, peer, ours, 4242}}, 4 + 47),
         std::nullopt, 100},
        {"the exact listener before the wildcard one",
         table(3, {{tcp_table::kListen, ipv4(0, 0, 0, 0, 16888), any, 7},
                   {tcp_table::kListen, ours, any, 8},
                   {tcp_table::kListen, other, any, 9}}),
         std::nullopt, 8},
        {"the wildcard listener when no exact one",
         table(2, {{tcp_table::kListen, ipv4(0, 0, 0, 0, 16888), any, 7},
                   {tcp_table::kListen, other, any, 9}}),
         std::nullopt, 7},
        {"a listener on another port",
         table(1, {{tcp_table::kListen, ipv4(127, 0, 0, 1, 16889), any, 7}}), std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tcp_table::connection_owner_pid(c.bytes, ours, peer), c.peer_owner);
        // This look-up goes by the local end and not by the state, which is why cases with just an
        // established row on ours still expect 100.
        EXPECT_EQ(tcp_table::listener_owner_pid(c.bytes, ours), c.listener_owner);
    }
}

}  // namespace
}  // namespace merivane::platform
