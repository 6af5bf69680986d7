// The owners of loopback sockets from the kernel's socket diagnostics: the reader of the
// kernel's answer on made-up datagrams, and the look-ups on real sockets of this process and
// of a real second account (`nobody`).
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/posix/sock_diag.hpp"
#include "platform/socket_owner.hpp"
#include "support/other_account.hpp"

namespace merivane::platform {
namespace {

using testing::Account;
using testing::OtherAccountTool;

// Turns lists of Message into raw netlink bytes through datagram(), with record() and
// error_payload() as payloads, and runs read_answer() on them for request number 7. The socket
// tests then work on live connections: Listener takes a port from the kernel, connect_to()
// connects to it, and accept_one() hands back both ends for connection_peer_owner(). They connect
// before they accept, because accept_one() blocks until a client is there. A descriptor has to
// stay open until the look-up that should find it is over, since the kernel answers from the
// sockets that exist at that moment.
SocketAddress loopback(std::uint16_t port) {
    SocketAddress a;
    a.address[0] = 127;
    a.address[3] = 1;
    a.port = port;
    return a;
}

// --- The reader of the kernel's answer --------------------------------------------------------

struct Message {
    // The defaults describe an ordinary answer to request 7, the number the tests pass to
    // read_answer(), so a case spells out just what differs. Designated initialisers must follow
    // the declaration order, so moving a field breaks the cases.
    std::uint16_t type = SOCK_DIAG_BY_FAMILY;
    std::uint16_t flags = 0;
    std::uint32_t sequence = 7;
    std::uint32_t pid = 0;
    std::vector<std::uint8_t> payload;
    // Overrides the header's length when set.
    std::optional<std::uint32_t> length = std::nullopt;
};

// Builds one socket record in the kernel's own layout. The address bytes are copied in the order
// they stand, the ports go through htons() because the structure holds them in network order, and
// the uid stays in host order. Fields not set here are zero.
std::vector<std::uint8_t> record(const SocketAddress& local, const SocketAddress& remote,
                                 std::uint8_t state, std::uint32_t uid) {
    inet_diag_msg m{};
    m.idiag_family = AF_INET;
    m.idiag_state = state;
    std::memcpy(m.id.idiag_src, local.address.data(), 4);
    std::memcpy(m.id.idiag_dst, remote.address.data(), 4);
    m.id.idiag_sport = htons(local.port);
    m.id.idiag_dport = htons(remote.port);
    m.idiag_uid = uid;
    std::vector<std::uint8_t> bytes(sizeof m);
    std::memcpy(bytes.data(), &m, sizeof m);
    return bytes;
}

// The kernel reports a failure as a negated errno, so callers pass -ENOENT and not ENOENT; 0 is an
// acknowledgement.
std::vector<std::uint8_t> error_payload(int error) {
    nlmsgerr e{};
    e.error = error;
    std::vector<std::uint8_t> bytes(sizeof e);
    std::memcpy(bytes.data(), &e, sizeof e);
    return bytes;
}

std::vector<std::uint8_t> datagram(const std::vector<Message>& messages) {
    std::vector<std::uint8_t> out;
    for (const auto& m : messages) {
        nlmsghdr h{};
        // The header counts the payload without its padding, while the space taken is rounded up
        // to a multiple of four: a payload of 2 bytes gives a length of 18 and takes 20 bytes. An
        // overriding length changes this field alone, so a case can declare 4000 bytes and hold
        // 88.
        h.nlmsg_len = m.length.value_or(NLMSG_LENGTH(m.payload.size()));
        h.nlmsg_type = m.type;
        h.nlmsg_flags = m.flags;
        h.nlmsg_seq = m.sequence;
        h.nlmsg_pid = m.pid;
        // Each message starts where the buffer ended before. The offset is kept as a number
        // because resize() may move the buffer; it also fills the padding with zeros.
        std::size_t at = out.size();
        out.resize(at + NLMSG_SPACE(m.payload.size()));
        std::memcpy(out.data() + at, &h, sizeof h);
        std::memcpy(out.data() + at + NLMSG_HDRLEN, m.payload.data(), m.payload.size());
    }
    return out;
}

TEST(SockDiagAnswer, ReadsWhatTheKernelSaysAndRefusesWhatItCannotHaveSaid) {
    auto a = loopback(50000), b = loopback(16888);
    // The cases that yield sockets share this record, so the loop at the end can compare each
    // socket read with the same two ends, state and uid.
    auto one = record(a, b, sock_diag::kTcpEstablished, 65534);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::string error;  // a part of the failure text; empty: read
        std::size_t sockets = 0;
        bool done = false;
    };
    // Takes the bytes by value, so shortening them leaves the shared record whole for later cases.
    auto cut = [](std::vector<std::uint8_t> bytes, std::size_t keep) {
        bytes.resize(keep);
        return bytes;
    };
    // The flag at the end of a case tells whether the answer is complete. A record without
    // NLM_F_MULTI is a complete answer, while a flagged one leaves it open until NLMSG_DONE comes.
    // Cases that expect a failure leave the count and the flag at their defaults, as the loop does
    // not look at them.
    const Case cases[] = {
        {"an exact look-up's one record", datagram({{.payload = one}}), "", 1, true},
        {"a dump's records, then its end",
         datagram({{.flags = NLM_F_MULTI, .payload = one},
                   {.flags = NLM_F_MULTI, .payload = one},
                   {.type = NLMSG_DONE, .flags = NLM_F_MULTI, .payload = {0, 0, 0, 0}}}),
         "", 2, true},
        {"a dump's records without the end yet", datagram({{.flags = NLM_F_MULTI, .payload = one}}),
         "", 1, false},
        {"other requests' messages are skipped",
         datagram({{.sequence = 8, .payload = one}, {.sequence = 6, .payload = one}}), "", 0,
         false},
        {"no such socket", datagram({{.type = NLMSG_ERROR, .payload = error_payload(-ENOENT)}}),
         "No such file or directory"},
        {"an acknowledgement ends the answer",
         datagram({{.type = NLMSG_ERROR, .payload = error_payload(0)}}), "", 0, true},
        {"an error code out of range",
         datagram({{.type = NLMSG_ERROR, .payload = error_payload(-100000)}}), "code -100000"},
        {"an error without its code", datagram({{.type = NLMSG_ERROR, .payload = {1, 2}}}),
         "without its code"},
        {"a record too short", datagram({{.payload = cut(one, 20)}}), "a socket record of 20"},
        {"a length beyond the datagram", datagram({{.payload = one, .length = 4000}}),
         "a message of 4000 bytes"},
        {"a length shorter than a header", datagram({{.payload = one, .length = 3}}),
         "a message of 3 bytes"},
        {"a header cut off", cut(datagram({{.payload = one}}), 10), "10 bytes after"},
        {"another address family",
         [&] {
             // The family is the record's first byte, so this one change has to turn a good record
             // into a refused one.
             auto other = one;
             other[0] = AF_UNIX;
             return datagram({{.payload = other}});
         }(),
         "address family"},
        {"nothing at all", {}, "", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Messages numbered 8 and 6 are not for request 7: they add no socket and do not complete
        // the answer, yet they are no failure either.
        auto read = sock_diag::read_answer(c.bytes, 7);
        if (!c.error.empty()) {
            // ASSERT leaves the whole test here, because there is no error text to search once the
            // read has succeeded.
            ASSERT_FALSE(read);
            EXPECT_NE(read.error().text.find(c.error), std::string::npos) << read.error().text;
            continue;
        }
        ASSERT_TRUE(read) << read.error().text;
        EXPECT_EQ(read->sockets.size(), c.sockets);
        EXPECT_EQ(read->done, c.done);
        for (const auto& s : read->sockets) {
            EXPECT_EQ(s.local, a);
            EXPECT_EQ(s.remote, b);
            EXPECT_EQ(s.uid, 65534u);
            EXPECT_EQ(s.state, sock_diag::kTcpEstablished);
        }
    }
}

// The results are dropped on purpose: damaged input may be read or refused, but the reader has to
// return. A crash or an escaping exception is what fails this test.
TEST(SockDiagAnswer, SurvivesEveryCutAndEveryByteChanged) {
    auto one = record(loopback(1), loopback(2), 1, 0);
    auto bytes = datagram({{.flags = NLM_F_MULTI, .payload = one},
                           {.type = NLMSG_ERROR, .payload = error_payload(-ENOENT)}});
    // The bound is inclusive, so the uncut datagram is tried too: 88 bytes for the record's
    // message and 36 for the error's make 124, hence 125 lengths from 0 up.
    for (std::size_t keep = 0; keep <= bytes.size(); ++keep)
        (void)sock_diag::read_answer(std::span(bytes.data(), keep), 7);
    // One byte differs in each run, in headers and payloads alike. In a length field, 0xFF in the
    // top byte declares more than four thousand million bytes, and 0x00 in the low byte of 88
    // declares less than a header.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        for (std::uint8_t value : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
            auto changed = bytes;
            changed[i] = value;
            (void)sock_diag::read_answer(changed, 7);
        }
    }
}

// --- Real sockets ------------------------------------------------------------------------------

// A loopback listener of this process and the accepted end of connections to it.
class Listener {
  public:
    // The port is left at 0 for bind(), so the kernel picks a free one and runs side by side do
    // not collide. The number is known only after getsockname() has read it back.
    Listener() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // The backlog lets the kernel finish a handshake before accept_one() is called, so one
        // thread can connect first and accept afterwards.
        EXPECT_EQ(::listen(m_fd, 8), 0);
        socklen_t size = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &size);
        m_port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(m_fd); }
    std::uint16_t port() const { return m_port; }
    // Accepts one connection and returns (our end, the peer's end).
    std::pair<SocketAddress, SocketAddress> accept_one(int* accepted_fd = nullptr) {
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        int fd = ::accept4(m_fd, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
        EXPECT_GE(fd, 0);
        // A caller that passes a pointer takes over the descriptor and closes it. Otherwise our
        // end stays open, which the mirrored look-up needs in order to find it.
        if (accepted_fd)
            *accepted_fd = fd;
        else
            m_accepted.push_back(fd);
        // An accepted socket shares the listener's port, so our end needs no query of its own; the
        // peer's port is the one the kernel gave the client.
        return {loopback(m_port), loopback(ntohs(peer.sin_port))};
    }

  private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::vector<int> m_accepted;
};

// The caller owns the returned descriptor and closes it. connect() returns once the handshake is
// done, which does not wait for an accept.
int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

TEST(SocketOwner, AConnectionOfThisProcessIsOurOwn) {
    Listener listener;
    int client = connect_to(listener.port());
    auto [ours, peer] = listener.accept_one();
    // The socket looked for is the one whose local end is the peer: here the client descriptor,
    // held by this same process.
    auto owner = connection_peer_owner(ours, peer);
    ASSERT_TRUE(owner) << owner.error().text;
    EXPECT_TRUE(owner->is_own);
    // Our own account is named by its number alone, such as "uid 1000", and it is the effective
    // uid that counts.
    EXPECT_EQ(owner->account, "uid " + std::to_string(geteuid()));

    // The same pair the other way round names our own listening end's connection, not a
    // listener; a port that nothing uses names nothing.
    auto mirrored = connection_peer_owner(peer, ours);
    ASSERT_TRUE(mirrored) << mirrored.error().text;
    EXPECT_TRUE(mirrored->is_own);
    auto nothing = connection_peer_owner(ours, loopback(1));
    ASSERT_FALSE(nothing);
    EXPECT_NE(nothing.error().text.find("127.0.0.1:1 is not known to the system"),
              std::string::npos)
        << nothing.error().text;
    ::close(client);
}

TEST(SocketOwner, APeerThatIsGoneHasNoOwner) {
    Listener listener;
    int client = connect_to(listener.port());
    int server = -1;
    // Accepting has to come before the reset: it yields the peer's port, which is needed to ask
    // for the socket after it has gone.
    auto [ours, peer] = listener.accept_one(&server);
    // The client resets the connection: its socket is gone at once.
    linger hard{1, 0};
    // With a linger time of 0, close() sends a reset and drops the socket. After an ordinary close
    // the kernel would keep it for a while in a closing state, where a look-up could still meet
    // it.
    setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(client);
    // Our end of the connection is still open here, so an answer that named its owner in place of
    // the peer's would show up as a failure.
    auto owner = connection_peer_owner(ours, peer);
    EXPECT_FALSE(owner);
    ::close(server);
}

TEST(SocketOwner, ListenersOfThisAccountAndOfNone) {
    Listener listener;
    auto owner = listener_owner(loopback(listener.port()));
    ASSERT_TRUE(owner) << owner.error().text;
    EXPECT_TRUE(owner->is_own);
    std::uint16_t unused = 0;
    {
        // The end of the scope closes this listener and leaves a port number on which nothing
        // listens. The outer listener is still open, so the two ports cannot be the same.
        Listener gone;
        unused = gone.port();
    }
    auto none = listener_owner(loopback(unused));
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().text.find("no socket listens on 127.0.0.1:"), std::string::npos);
}

TEST(SocketOwner, ASecondAccountIsNamed) {
    if (!OtherAccountTool::can_switch()) GTEST_SKIP() << "needs root and setpriv to be nobody";
    // nobody's listener.
    OtherAccountTool holder(Account::nobody, {"listen"});
    // The helper's first line is the number of the port it listens on; stoi() throws if it is
    // anything else.
    auto port = static_cast<std::uint16_t>(std::stoi(holder.first_line()));
    auto owner = listener_owner(loopback(port));
    ASSERT_TRUE(owner) << owner.error().text;
    EXPECT_FALSE(owner->is_own);
    // Another account is given by name and number, where our own is given by number alone.
    EXPECT_EQ(owner->account, "nobody (uid 65534)");

    // nobody's connection to our listener.
    Listener listener;
    OtherAccountTool client(Account::nobody, {"connect", std::to_string(listener.port())});
    // The helper reports its connection before we accept it, which works because the backlog
    // completes the handshake. The check also keeps accept_one() from blocking for a client that
    // never connected.
    ASSERT_TRUE(client.first_line().starts_with("connected "));
    auto [ours, peer] = listener.accept_one();
    auto peer_owner = connection_peer_owner(ours, peer);
    ASSERT_TRUE(peer_owner) << peer_owner.error().text;
    EXPECT_FALSE(peer_owner->is_own);
    EXPECT_EQ(peer_owner->account, "nobody (uid 65534)");
}

}  // namespace
}  // namespace merivane::platform
