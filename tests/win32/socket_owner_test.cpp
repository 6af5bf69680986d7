// The owners of loopback sockets from the TCP table with owner processes, under wine. Wine 8
// finds a socket's owner by scanning the file descriptors of the wine processes it listed the
// first time anyone asked (its nsiproxy keeps that list), so a process started later, or one
// that is not a wine process, gets owner process 0. What can be shown here: the rows of a
// connection and a listener are found by their exact addresses, an owner that is named is this
// process's own account, and an owner that is not named is refused with the reason, by the
// look-up and by the bridge alike. (bridge_parity/foreign_client.py shows the bridge refusing a
// client that is a Linux process.)
#include <gtest/gtest.h>

#include <future>

#include "bridge/server.hpp"
#include "platform/socket_owner.hpp"
#include "support/headless_shell.hpp"
#include "support/ws_client.hpp"

namespace merivane {
namespace {

using tcp = asio::ip::tcp;

constexpr const char* kNoOwner = "the system names no process for it";

platform::SocketAddress loopback(std::uint16_t port) {
    platform::SocketAddress a;
    a.address = {127, 0, 0, 1};
    a.port = port;
    return a;
}

// An owner that is named must be our own account; one that is not must say so.
void expect_own_or_unnamed(const Result<platform::SocketOwner>& owner, const std::string& prefix) {
    if (owner) {
        EXPECT_TRUE(owner->is_own);
        EXPECT_FALSE(owner->account.empty());
    } else {
        EXPECT_EQ(owner.error().text, prefix + kNoOwner);
    }
}

TEST(SocketOwner, RowsAreFoundByTheirExactAddresses) {
    asio::io_context io;
    tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    std::uint16_t port = listener.local_endpoint().port();
    tcp::socket client(io);
    client.connect(listener.local_endpoint());
    tcp::socket server = listener.accept();
    auto ours = loopback(port);
    auto peer = loopback(server.remote_endpoint().port());

    expect_own_or_unnamed(platform::connection_peer_owner(ours, peer),
                          "the owner of " + platform::to_string(peer) + ": ");
    expect_own_or_unnamed(platform::connection_peer_owner(peer, ours),
                          "the owner of " + platform::to_string(ours) + ": ");
    expect_own_or_unnamed(platform::listener_owner(ours), "");

    // A pair that no connection has, and a listener that has gone.
    auto none = platform::connection_peer_owner(ours, loopback(1));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text, "the socket of 127.0.0.1:1 is not in the system's TCP table");
    client.close();
    server.close();
    listener.close();
    auto gone = platform::listener_owner(ours);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text, "no socket listens on " + platform::to_string(ours));
}

TEST(SocketOwner, TheBridgeServesItsOwnAccountOrSaysWhyNot) {
    auto config = builtin_config();
    ASSERT_TRUE(config) << config.error().text;
    auto app = testing::make_headless_app(std::make_shared<testing::HeadlessShell>(), *config);
    Runtime runtime(2);
    auto listening = std::make_shared<std::promise<std::uint16_t>>();
    BridgeListenOptions options;
    options.endpoint = tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    options.on_listening = [listening](std::uint16_t port) { listening->set_value(port); };
    asio::co_spawn(runtime.io(), run_bridge_server(app, std::move(options)), asio::detached);
    auto port = listening->get_future();
    ASSERT_EQ(port.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    testing::WsClient client(port.get());
    auto connected = client.connect();
    if (connected) {
        auto greeting = client.read();
        ASSERT_TRUE(greeting) << greeting.error;
        EXPECT_NE(greeting.text.find("\"printerList\""), std::string::npos) << greeting.text;
        std::printf("wine named this process as the client's owner: served\n");
    } else {
        EXPECT_EQ(client.handshake_status(), 403u) << connected.error;
        std::printf("wine named no owner for the client: refused with 403\n");
    }
    runtime.stop();
}

}  // namespace
}  // namespace merivane
