// A loopback TCP relay that runs under wine: a test that is not a wine process reaches the
// client's bridge through it, so that the bridge sees a connection from a process whose account
// wine can name (it names none for a Linux process, and the bridge refuses those).
//
//   loopback_relay PORT
//
// Listens on 127.0.0.1 (a free port), prints "listening <port>", and joins every connection to a
// new one to 127.0.0.1:PORT, both ways, until its standard input ends.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

// Copies one direction until it ends, then ends the other side's sending.
void pump(SOCKET from, SOCKET to) {
    char buffer[16384];
    while (true) {
        const int got = recv(from, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        for (int sent = 0; sent < got;) {
            const int put = send(to, buffer + sent, got - sent, 0);
            if (put <= 0) {
                shutdown(from, SD_BOTH);
                shutdown(to, SD_BOTH);
                return;
            }
            sent += put;
        }
    }
    shutdown(to, SD_SEND);
}

void relay(SOCKET client, unsigned short port) {
    SOCKET target = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (target == INVALID_SOCKET ||
        connect(target, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        closesocket(client);
        if (target != INVALID_SOCKET) closesocket(target);
        return;
    }
    std::thread back(pump, target, client);
    pump(client, target);
    back.join();
    closesocket(client);
    closesocket(target);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: loopback_relay PORT\n");
        return 2;
    }
    const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 1;
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (listener == INVALID_SOCKET ||
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, SOMAXCONN) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::fprintf(stderr, "cannot listen: %d\n", WSAGetLastError());
        return 1;
    }
    std::printf("listening %u\n", ntohs(address.sin_port));
    std::fflush(stdout);
    // Ends with its standard input, so that it never outlives the test.
    std::thread([] {
        while (std::getchar() != EOF) {
        }
        std::fflush(stdout);
        std::_Exit(0);
    }).detach();
    while (true) {
        SOCKET client = accept(listener, nullptr, nullptr);
        if (client == INVALID_SOCKET) continue;
        std::thread(relay, client, port).detach();
    }
}
