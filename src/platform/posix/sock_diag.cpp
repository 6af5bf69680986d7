/*
 * Builds requests for the Linux socket diagnostics interface (netlink) and decodes the answers,
 * without touching a socket itself. The caller sends the bytes of exact_request or
 * listeners_request and passes each datagram it receives to read_answer with the same sequence
 * number. A dump can span several datagrams, so the caller gathers the sockets of each Batch and
 * goes on until one has `done` set or a failure is returned.
 */
#include "platform/posix/sock_diag.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace merivane::platform::sock_diag {
namespace {

// Reads a value of type T at `offset` of `bytes`, which the caller has checked to be long
// enough. The kernel aligns its messages, but nothing here relies on it.
template <class T>
T read_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
    // T has to be trivially copyable, as the kernel's message structs are, because its bytes are
    // filled in directly.
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

std::uint8_t diag_family(SocketAddress::Family family) {
    return family == SocketAddress::Family::ipv6 ? AF_INET6 : AF_INET;
}

std::vector<std::uint8_t> request(std::uint16_t flags, std::uint32_t sequence,
                                  const inet_diag_req_v2& body) {
    nlmsghdr header{};
    // nlmsg_len counts the header and the body: 16 + 56 = 72 bytes here. The kernel reads the body
    // at NLMSG_HDRLEN, so both copies below must agree with this length.
    header.nlmsg_len = NLMSG_LENGTH(sizeof body);
    header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    header.nlmsg_flags = flags;
    header.nlmsg_seq = sequence;
    std::vector<std::uint8_t> bytes(header.nlmsg_len, 0);
    std::memcpy(bytes.data(), &header, sizeof header);
    std::memcpy(bytes.data() + NLMSG_HDRLEN, &body, sizeof body);
    return bytes;
}

// Address bytes are copied as they stand, while the port goes from host to network order: 8080
// (0x1F90) is sent as the bytes 1F 90. An IPv4 address fills just the first of the four words; the
// others keep the zeros of the caller's body.
void put_address(const SocketAddress& address, __be32 (&out)[4], __be16& port) {
    std::memcpy(out, address.address.data(),
                address.family == SocketAddress::Family::ipv6 ? 16 : 4);
    port = htons(address.port);
}

SocketAddress take_address(std::uint8_t family, const __be32 (&in)[4], __be16 port) {
    SocketAddress address;
    address.family =
        family == AF_INET6 ? SocketAddress::Family::ipv6 : SocketAddress::Family::ipv4;
    std::memcpy(address.address.data(), in, family == AF_INET6 ? 16 : 4);
    address.port = ntohs(port);
    return address;
}

}  // namespace

// Both addresses must be of one family, since the message carries just that of `local`.
std::vector<std::uint8_t> exact_request(const SocketAddress& local, const SocketAddress& remote,
                                        std::uint32_t sequence) {
    inet_diag_req_v2 body{};
    body.sdiag_family = diag_family(local.family);
    body.sdiag_protocol = IPPROTO_TCP;
    // Each bit selects one TCP state, so all bits set match a socket in whatever state it is.
    body.idiag_states = ~0u;
    // The kernel finds the socket that receives what `remote` sends to `local`.
    put_address(local, body.id.idiag_src, body.id.idiag_sport);
    put_address(remote, body.id.idiag_dst, body.id.idiag_dport);
    // This value in both halves tells the kernel not to compare the socket's cookie, which the
    // caller does not know.
    body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return request(NLM_F_REQUEST, sequence, body);
}

// NLM_F_DUMP asks for a list instead of one socket, and the state mask narrows it to listeners.
// One request covers one family, so listing both takes two.
std::vector<std::uint8_t> listeners_request(SocketAddress::Family family, std::uint32_t sequence) {
    inet_diag_req_v2 body{};
    body.sdiag_family = diag_family(family);
    body.sdiag_protocol = IPPROTO_TCP;
    body.idiag_states = 1u << kTcpListen;
    return request(NLM_F_REQUEST | NLM_F_DUMP, sequence, body);
}

// A failure discards the sockets already read from this datagram. An empty datagram gives an empty
// batch with `done` unset.
Result<Batch> read_answer(std::span<const std::uint8_t> datagram, std::uint32_t sequence) {
    Batch batch;
    std::size_t at = 0;
    // `at` never passes the datagram's end, so the unsigned subtraction cannot wrap.
    while (datagram.size() - at >= sizeof(nlmsghdr)) {
        auto header = read_at<nlmsghdr>(datagram, at);
        std::size_t length = header.nlmsg_len;
        // A length below the header's size has to be refused, as a zero would leave `at` in place
        // and loop forever.
        if (length < sizeof(nlmsghdr) || length > datagram.size() - at)
            return fail("socket diagnostics: a message of " + std::to_string(length) +
                        " bytes in " + std::to_string(datagram.size() - at) + " bytes left");
        std::size_t payload_at = std::min<std::size_t>(at + NLMSG_HDRLEN, at + length);
        auto payload = datagram.subspan(payload_at, at + length - payload_at);
        // The next message starts at the aligned end of this one (or the datagram ends).
        std::size_t next = at + NLMSG_ALIGN(length);
        // Moved on before any `continue` below, so a skipped message is not read again. The last
        // message may lack its padding: 73 bytes align to 76, and `at` then stops at 73.
        at = next < datagram.size() ? next : datagram.size();
        // Answers to another request, such as an earlier one on the same socket, are passed over.
        if (header.nlmsg_seq != sequence) continue;

        switch (header.nlmsg_type) {
            case NLMSG_NOOP:
                continue;
            case NLMSG_DONE:
                batch.done = true;
                return batch;
            case NLMSG_ERROR: {
                if (payload.size() < sizeof(int))
                    return fail("socket diagnostics: an error message without its code");
                int error = read_at<int>(payload, 0);
                // Zero acknowledges the request and ends it.
                if (error == 0) {
                    batch.done = true;
                    return batch;
                }
                // The kernel sends errno values negated, so -2 becomes 2 (ENOENT), its answer when
                // an exact look-up finds no socket. The lower bound also keeps the negation from
                // overflowing on the smallest int; codes out of range are reported as raw numbers.
                int code = error < 0 && error > -4096 ? -error : 0;
                if (code == 0)
                    return fail("socket diagnostics: an error message with the code " +
                                std::to_string(error));
                return fail("socket diagnostics: " + std::string(std::strerror(code)));
            }
            case SOCK_DIAG_BY_FAMILY: {
                // A longer payload is fine: attributes may follow the record, and they are not
                // read.
                if (payload.size() < sizeof(inet_diag_msg))
                    return fail("socket diagnostics: a socket record of " +
                                std::to_string(payload.size()) + " bytes");
                auto record = read_at<inet_diag_msg>(payload, 0);
                // take_address treats whatever is not AF_INET6 as IPv4, so other families have to
                // be stopped here.
                if (record.idiag_family != AF_INET && record.idiag_family != AF_INET6)
                    return fail("socket diagnostics: a record of address family " +
                                std::to_string(record.idiag_family));
                TcpSocket socket;
                socket.local =
                    take_address(record.idiag_family, record.id.idiag_src, record.id.idiag_sport);
                socket.remote =
                    take_address(record.idiag_family, record.id.idiag_dst, record.id.idiag_dport);
                socket.state = record.idiag_state;
                socket.uid = record.idiag_uid;
                socket.inode = record.idiag_inode;
                batch.sockets.push_back(socket);
                // An exact look-up answers with one message that is not part of a dump.
                if (!(header.nlmsg_flags & NLM_F_MULTI)) batch.done = true;
                continue;
            }
            default:
                continue;
        }
    }
    // Between 1 and 15 bytes can be left here, too few for another header, which means the
    // datagram is cut off or malformed.
    if (at != datagram.size())
        return fail("socket diagnostics: " + std::to_string(datagram.size() - at) +
                    " bytes after the last message");
    return batch;
}

}  // namespace merivane::platform::sock_diag
