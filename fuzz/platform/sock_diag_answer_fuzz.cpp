// Fuzz target for the reading of the kernel's socket-diagnostics answer: any bytes as one
// datagram, answering the request numbered as its first message says (so that the fuzzer's
// mutations mostly keep to the request that is read).
//
// It stops (traps) when:
//   - a reading differs from a second reading of the same bytes;
//   - a socket is read with an IPv4 address that has bytes beyond its four;
//   - more sockets are read than records fit in the datagram;
//   - a failure comes without its reason.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>

#include "invariant.hpp"
#include "platform/posix/sock_diag.hpp"

namespace {

using namespace merivane::platform;

using fuzz_support::check;

// A record is a 16-byte message header and a 72-byte socket description at the least.
constexpr std::size_t kSmallestRecord = 16 + 72;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> datagram(data, size);
    std::uint32_t sequence = 0;
    if (size >= 12) std::memcpy(&sequence, data + 8, sizeof sequence);

    auto first = sock_diag::read_answer(datagram, sequence);
    auto second = sock_diag::read_answer(datagram, sequence);
    check(first.has_value() == second.has_value(), "the same bytes read twice differently");
    if (!first) {
        check(first.error().text == second.error().text, "the same bytes failed differently");
        check(!first.error().text.empty(), "a failure without its reason");
    } else {
        check(first->done == second->done, "the same bytes ended differently");
        check(first->sockets.size() == second->sockets.size(), "the same bytes held other sockets");
        check(first->sockets.size() <= size / kSmallestRecord, "more sockets than records fit");
        for (const auto& socket : first->sockets) {
            for (const auto* address : {&socket.local, &socket.remote}) {
                if (address->family != SocketAddress::Family::ipv4) continue;
                for (std::size_t i = 4; i < address->address.size(); ++i)
                    check(address->address[i] == 0, "an IPv4 address with bytes beyond its four");
            }
        }
    }
    // The messages of other requests are passed over whatever they hold.
    (void)sock_diag::read_answer(datagram, sequence + 1);
    return 0;
}
