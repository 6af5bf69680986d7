/*
 * Writes a socket address as text, IPv4 dotted and IPv6 in brackets, followed by the port.
 */
#include "platform/socket_owner.hpp"

#include <cstdio>

namespace merivane::platform {

std::string to_string(const SocketAddress& address) {
    char text[64] = {};
    if (address.family == SocketAddress::Family::ipv6) {
        std::string out = "[";
        for (int i = 0; i < 16; i += 2) {
            // A group needs at most six bytes: a colon, four hex digits and the terminator. Bytes
            // 0x20 0x01 print as 2001.
            char group[8];
            std::snprintf(group, sizeof group, "%s%x", i ? ":" : "",
                          (address.address[i] << 8) | address.address[i + 1]);
            out += group;
        }
        return out + "]:" + std::to_string(address.port);
    }
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", address.address[0], address.address[1],
                  address.address[2], address.address[3], address.port);
    return text;
}

}  // namespace merivane::platform
