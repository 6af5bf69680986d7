#include "core/cookies.hpp"

#include <algorithm>
#include <vector>

namespace merivane {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_host_name_char(char c) {
    return (c >= 'a' && c <= 'z') || is_digit(c) || c == '-' || c == '.' || c == '_';
}

bool is_ipv6_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || c == ':' || c == '.'; }

// A host whose last label is a number is an IPv4 address in one of its written forms
// (browsers read "127.1" and "0x7f.1" as addresses too).
bool looks_like_ipv4(std::string_view host) {
    std::string_view last = host.substr(host.rfind('.') + 1);
    if (last.empty()) return false;
    if (last.size() > 2 && last[0] == '0' && last[1] == 'x')
        return std::all_of(last.begin() + 2, last.end(),
                           [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); });
    return std::all_of(last.begin(), last.end(), is_digit);
}

// RFC 6265 5.1.4: the cookie's path is the request's path, or a prefix of it that ends in "/"
// or is followed by "/".
bool path_matches(std::string_view cookie_path, std::string_view request_path) {
    if (cookie_path.empty()) cookie_path = "/";
    if (!request_path.starts_with(cookie_path)) return false;
    return request_path.size() == cookie_path.size() || cookie_path.back() == '/' ||
           request_path[cookie_path.size()] == '/';
}

bool host_matches(std::string_view domain, const CookieTarget& target) {
    bool domain_cookie = domain.starts_with('.');
    if (domain_cookie) domain.remove_prefix(1);
    // A stored IPv6 address may keep its brackets.
    if (domain.size() > 2 && domain.front() == '[' && domain.back() == ']')
        domain = domain.substr(1, domain.size() - 2);
    if (domain.empty()) return false;
    if (equals_ignoring_case(domain, target.host)) return true;
    // Subdomains only for a domain cookie of a host name with more than one label: the client
    // has no list of public suffixes, so it never widens a ".com" beyond that very host.
    if (!domain_cookie || target.ip || domain.find('.') == std::string_view::npos) return false;
    if (target.host.size() <= domain.size() + 1) return false;
    std::string_view tail =
        std::string_view(target.host).substr(target.host.size() - domain.size());
    return target.host[target.host.size() - domain.size() - 1] == '.' &&
           equals_ignoring_case(tail, domain);
}

bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// A name or value that could end the header line or start another cookie is never sent.
bool is_sendable(const WebCookie& cookie) {
    auto unsafe = [](char c) { return is_control(c) || c == ';'; };
    if (std::any_of(cookie.name.begin(), cookie.name.end(), unsafe) ||
        cookie.name.find('=') != std::string::npos)
        return false;
    if (std::any_of(cookie.value.begin(), cookie.value.end(), unsafe)) return false;
    // A nameless cookie goes as its value alone, which must not read as another cookie's name.
    if (cookie.name.empty())
        return !cookie.value.empty() && cookie.value.find('=') == std::string::npos;
    return true;
}

}  // namespace

std::optional<CookieTarget> cookie_target(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    std::string_view scheme = url.substr(0, scheme_end);
    CookieTarget target;
    if (equals_ignoring_case(scheme, "https"))
        target.https = true;
    else if (!equals_ignoring_case(scheme, "http"))
        return std::nullopt;

    std::string_view rest = url.substr(scheme_end + 3);
    std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, authority_end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after[0] != ':') return std::nullopt;
        target.ip = true;
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    if (host.empty()) return std::nullopt;
    for (char c : host) target.host.push_back(lower(c));
    auto allowed = target.ip ? is_ipv6_char : is_host_name_char;
    if (!std::all_of(target.host.begin(), target.host.end(), allowed)) return std::nullopt;
    // Brackets hold an IPv6 address, which has colons; anything else there is no host.
    if (target.ip && target.host.find(':') == std::string::npos) return std::nullopt;
    if (!target.ip) target.ip = looks_like_ipv4(target.host);

    std::string_view path = rest.substr(authority_end);
    path = path.substr(0, path.find_first_of("?#"));
    target.path = path.empty() ? "/" : std::string(path);
    return target;
}

bool cookie_in_scope(const WebCookie& cookie, const CookieTarget& target, std::int64_t now) {
    if (cookie.expires && *cookie.expires <= now) return false;
    if (cookie.secure && !target.https) return false;
    return host_matches(cookie.domain, target) && path_matches(cookie.path, target.path);
}

std::string cookie_header(std::span<const WebCookie> cookies, std::string_view url,
                          std::int64_t now) {
    auto target = cookie_target(url);
    if (!target) return {};
    std::vector<const WebCookie*> chosen;
    for (const auto& cookie : cookies) {
        if (is_sendable(cookie) && cookie_in_scope(cookie, *target, now)) chosen.push_back(&cookie);
    }
    // RFC 6265 5.4: longer paths first; the store's order (its age order) otherwise.
    std::stable_sort(chosen.begin(), chosen.end(), [](const WebCookie* a, const WebCookie* b) {
        return std::max<std::size_t>(a->path.size(), 1) > std::max<std::size_t>(b->path.size(), 1);
    });
    std::string header;
    for (const WebCookie* cookie : chosen) {
        if (!header.empty()) header += "; ";
        // A cookie without a name is sent as its value alone, as browsers send it.
        if (!cookie->name.empty()) header += cookie->name + "=";
        header += cookie->value;
    }
    return header;
}

}  // namespace merivane
