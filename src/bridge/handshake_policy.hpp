#pragma once

// Who may open a bridge connection. Pages of the CRM and the application's own pages may;
// other web sites may not (their Origin is refused), and neither may a request whose Host is
// not a loopback name, which is how DNS rebinding would reach the bridge.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/result.hpp"

namespace merivane {

// A web origin: scheme and host in lower case, the port made explicit (80 for http and ws,
// 443 for https and wss; 0 for other schemes without a port).
struct WebOrigin {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;

    bool operator==(const WebOrigin&) const = default;
};

// The origin of an absolute URL ("https://crm.example.com/login/" gives https,
// crm.example.com, 443). Nothing when the text is not an absolute URL with a host.
std::optional<WebOrigin> origin_of_url(std::string_view url);

// Reads an Origin header: exactly scheme "://" host [":" port], nothing before or after.
// Nothing for "null" and anything else.
std::optional<WebOrigin> parse_origin_header(std::string_view value);

class HandshakePolicy {
  public:
    // Allows the origin of the CRM login URL, the application's own origin and the extra
    // origins of the configuration; Host must name a loopback address with `port`.
    HandshakePolicy(const AppConfig& config, std::uint16_t port);

    // Checks the Origin and Host headers of an upgrade request (nullopt when the header is
    // absent). A request without Origin comes from a local program, not a page, and is
    // allowed. The error text says what was refused.
    Result<void> check(std::optional<std::string_view> origin,
                       std::optional<std::string_view> host) const;

  private:
    std::vector<WebOrigin> m_origins;
    std::uint16_t m_port;
};

}  // namespace merivane
