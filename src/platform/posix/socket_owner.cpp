// The owners of TCP sockets from the kernel's socket diagnostics (NETLINK_SOCK_DIAG), the way
// `ss -e` reads them.
#include "platform/socket_owner.hpp"

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/posix/sock_diag.hpp"

namespace merivane::platform {
namespace {

std::atomic<std::uint32_t> g_sequence{1};

std::string system_text(int error) {
    return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

// "nobody (uid 65534)", or "uid 1234" for a uid without an account entry.
std::string account_text(std::uint32_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[1024];
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
        return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
    return "uid " + std::to_string(uid);
}

// The account's name is looked up for others only, unless `named`: a handshake of our own
// account, the common case, costs no look-up in the user database.
SocketOwner owner_of(std::uint32_t uid, bool named) {
    bool own = uid == static_cast<std::uint32_t>(geteuid());
    return SocketOwner{own, own && !named ? "uid " + std::to_string(uid) : account_text(uid)};
}

// One netlink socket per thread, kept for the thread's life: a handshake costs a request and
// its answer, not a socket of its own.
class DiagSocket {
  public:
    DiagSocket() = default;
    ~DiagSocket() {
        if (m_fd >= 0) ::close(m_fd);
    }
    DiagSocket(const DiagSocket&) = delete;
    DiagSocket& operator=(const DiagSocket&) = delete;

    // Sends the request and collects the sockets of the answer. The kernel answers within
    // the sending call; a receive that would wait means the answer is missing.
    Result<std::vector<sock_diag::TcpSocket>> ask(const std::vector<std::uint8_t>& request,
                                                  std::uint32_t sequence) {
        // Opened on first use, and again after a failure to open (too many open files).
        if (m_fd < 0) m_fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (m_fd < 0) return fail("no socket diagnostics socket: " + system_text(errno));
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        ssize_t sent;
        do {
            sent = ::sendto(m_fd, request.data(), request.size(), 0,
                            reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
        } while (sent < 0 && errno == EINTR);
        if (sent < 0) return fail("the socket diagnostics request failed: " + system_text(errno));

        std::vector<sock_diag::TcpSocket> sockets;
        // Large enough for any datagram the kernel sends (it fills at most a page or 8 KiB).
        std::vector<std::uint8_t> buffer(32 * 1024);
        for (;;) {
            sockaddr_nl from{};
            socklen_t from_size = sizeof from;
            ssize_t got = ::recvfrom(m_fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&from), &from_size);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return fail("the kernel did not answer the socket diagnostics request");
            if (got < 0) return fail("reading the socket diagnostics failed: " + system_text(errno));
            // Only the kernel (port 0) answers; anything else is not read.
            if (from.nl_family != AF_NETLINK || from.nl_pid != 0) continue;
            if (static_cast<std::size_t>(got) > buffer.size())
                return fail("a socket diagnostics answer larger than " +
                            std::to_string(buffer.size()) + " bytes");
            auto batch = sock_diag::read_answer(
                std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)),
                sequence);
            if (!batch) return fail(batch.error().text);
            sockets.insert(sockets.end(), batch->sockets.begin(), batch->sockets.end());
            if (batch->done) return sockets;
            if (got == 0) return fail("the socket diagnostics answer ended early");
        }
    }

  private:
    int m_fd = -1;
};

}  // namespace

Result<SocketOwner> connection_peer_owner(const SocketAddress& local, const SocketAddress& remote) {
    std::uint32_t sequence = g_sequence.fetch_add(1);
    thread_local DiagSocket diag;
    // The peer's socket: its own address is our remote end, its peer is us.
    auto found = diag.ask(sock_diag::exact_request(remote, local, sequence), sequence);
    if (!found) {
        // The kernel's "No such file or directory": nothing has that address pair (any more).
        return fail("the socket of " + to_string(remote) + " is not known to the system: " +
                    found.error().text);
    }
    // Only the very socket asked for counts: the right ends, and connected, not a listener.
    for (const auto& socket : *found) {
        if (socket.local == remote && socket.remote == local &&
            socket.state != sock_diag::kTcpListen)
            return owner_of(socket.uid, false);
    }
    return fail("the system named no socket for " + to_string(remote) + " connected to " +
                to_string(local));
}

Result<SocketOwner> listener_owner(const SocketAddress& address) {
    std::uint32_t sequence = g_sequence.fetch_add(1);
    thread_local DiagSocket diag;
    auto found = diag.ask(sock_diag::listeners_request(address.family, sequence), sequence);
    if (!found) return fail(found.error().text);
    SocketAddress any = address;
    any.address.fill(0);
    std::optional<std::uint32_t> wildcard;
    for (const auto& socket : *found) {
        if (socket.state != sock_diag::kTcpListen || socket.local.port != address.port) continue;
        if (socket.local == address) return owner_of(socket.uid, true);
        if (socket.local == any) wildcard = socket.uid;
    }
    if (wildcard) return owner_of(*wildcard, true);
    return fail("no socket listens on " + to_string(address));
}

}  // namespace merivane::platform
