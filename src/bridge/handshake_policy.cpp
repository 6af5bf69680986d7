/*
 * Turns URLs and Origin headers into scheme, host and port triples that can be compared for plain
 * equality. Both public parsers cut the text with split_url and finish in make_origin, which reads
 * the authority through read_host_port; they differ in what they tolerate around the host. The
 * constructor fills the list of allowed origins, and check tests Host first and then looks the
 * Origin up in that list.
 */
#include "bridge/handshake_policy.hpp"

#include <algorithm>

namespace merivane {
namespace {

// Changes ASCII letters only, whatever the locale; bytes from 0x80 up pass through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Expects a scheme already in lower case: "HTTPS" would give 0.
std::uint16_t default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return 0;
}

// Reads "host[:port]" as a whole. Hosts are names or IPv4 addresses, or IPv6 addresses in
// brackets (kept with their brackets).
bool read_host_port(std::string_view text, std::string& host, std::optional<std::uint16_t>& port) {
    std::string_view rest;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        // A bracket closing at index 1 means "[]", which has no address in it.
        if (close == std::string_view::npos || close < 2) return false;
        std::string_view inside = text.substr(1, close - 1);
        // Checks characters, not the address form; hosts are later compared as text, so two
        // spellings of one IPv6 address count as different.
        if (inside.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
            return false;
        host = lowered(text.substr(0, close + 1));
        rest = text.substr(close + 1);
    } else {
        // The first colon ends the name, so an IPv6 address without brackets such as "::1" gives
        // an empty name and is refused.
        auto colon = text.find(':');
        std::string_view name = text.substr(0, colon);
        if (name.empty()) return false;
        for (char c : name) {
            bool ok = is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
                      c == '%' || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' ||
                      c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=' ||
                      static_cast<unsigned char>(c) >= 0x80;
            if (!ok) return false;
        }
        host = lowered(name);
        // The colon stays in rest, so "host:" is told apart from "host" and refused below for
        // having no digits.
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    }
    // A missing port stays nullopt, and the caller decides what that means: make_origin fills in
    // the default, check refuses it.
    port.reset();
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    std::string_view digits = rest.substr(1);
    // Five digits keep value at 99999 or less, so the sum cannot overflow before the range test.
    if (digits.empty() || digits.size() > 5) return false;
    unsigned value = 0;
    for (char c : digits) {
        if (!is_digit(c)) return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// Splits "scheme://authority<rest>" where rest is empty or starts with "/", "?" or "#".
bool split_url(std::string_view url, std::string_view& scheme, std::string_view& authority,
               std::string_view& rest) {
    auto sep = url.find("://");
    // Refusing an empty scheme here also makes scheme.front() below valid.
    if (sep == std::string_view::npos || sep == 0) return false;
    scheme = url.substr(0, sep);
    if (!is_alpha(scheme.front())) return false;
    for (char c : scheme)
        if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return false;
    std::string_view after = url.substr(sep + 3);
    auto end = after.find_first_of("/?#");
    authority = after.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
    return true;
}

std::optional<WebOrigin> make_origin(std::string_view scheme, std::string_view authority) {
    WebOrigin origin;
    origin.scheme = lowered(scheme);
    std::optional<std::uint16_t> port;
    if (!read_host_port(authority, origin.host, port)) return std::nullopt;
    origin.port = port.value_or(default_port(origin.scheme));
    return origin;
}

}  // namespace

std::optional<WebOrigin> origin_of_url(std::string_view url) {
    std::string_view scheme, authority, rest;
    if (!split_url(url, scheme, authority, rest)) return std::nullopt;
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    return make_origin(scheme, authority);
}

std::optional<WebOrigin> parse_origin_header(std::string_view value) {
    std::string_view scheme, authority, rest;
    if (!split_url(value, scheme, authority, rest) || !rest.empty()) return std::nullopt;
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
    return make_origin(scheme, authority);
}

// An entry that does not parse is skipped without an error and simply allows nothing.
HandshakePolicy::HandshakePolicy(const AppConfig& config, std::uint16_t port) : m_port(port) {
    if (auto crm = origin_of_url(config.crm_url)) m_origins.push_back(*crm);
    if (auto own = origin_of_url(kOwnOrigin)) m_origins.push_back(*own);
    for (const auto& extra : config.allowed_origins)
        if (auto origin = origin_of_url(extra)) m_origins.push_back(*origin);
}

Result<void> HandshakePolicy::check(std::optional<std::string_view> origin,
                                    std::optional<std::string_view> host) const {
    std::string host_name;
    std::optional<std::uint16_t> host_port;
    // An absent port never equals m_port, so "localhost" alone is refused. The name is already in
    // lower case here.
    bool host_ok = host && read_host_port(*host, host_name, host_port) && host_port == m_port &&
                   (host_name == "127.0.0.1" || host_name == "localhost" || host_name == "[::1]");
    if (!host_ok) return fail("handshake refused: Host is not a loopback address with the port");
    // Reached only once Host has passed, so a request without Origin still needs a loopback Host.
    if (!origin) return {};
    auto parsed = parse_origin_header(*origin);
    if (parsed && std::find(m_origins.begin(), m_origins.end(), *parsed) != m_origins.end())
        return {};
    return fail("handshake refused: Origin not allowed: " + std::string(*origin));
}

}  // namespace merivane
