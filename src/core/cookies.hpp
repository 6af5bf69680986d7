#pragma once

// Which of the webview's cookies go with a request the client makes itself, and the Cookie
// header they make. The webviews (WebKitGTK, WebView2) already choose cookies for an address;
// the scope is checked again here so that both platforms send the same and nothing outside
// the address's scope leaves, whatever a cookie store hands over.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace merivane {

// One cookie as the webview's store keeps it.
struct WebCookie {
    std::string name;
    std::string value;
    // With a leading dot a domain cookie (that host and its subdomains), without one a
    // host-only cookie (that host alone); both stores write it this way.
    std::string domain;
    std::string path;  // empty counts as "/"
    bool secure = false;
    // Seconds since 1970-01-01 UTC; none for a session cookie.
    std::optional<std::int64_t> expires;

    bool operator==(const WebCookie&) const = default;
};

// The parts of a request's address a cookie's scope is checked against.
struct CookieTarget {
    bool https = false;
    std::string host;  // lower case; an IPv6 address without its brackets
    bool ip = false;   // an IPv4 or IPv6 address, never a domain's subdomain
    std::string path;  // "/" when the address has none; no query or fragment

    bool operator==(const CookieTarget&) const = default;
};

// The target of an http or https address; none for any other address, or one whose host has
// characters a host name or address literal does not have (no cookie goes there).
std::optional<CookieTarget> cookie_target(std::string_view url);

// True when the webview would send `cookie` with a top-level request to `target` at `now`
// (seconds since 1970): the host matches (host-only cookies exactly; domain cookies that host
// and its subdomains, never for an IP address, and a single-label domain such as ".com" only
// its own host), the path matches (the cookie's path or below it, at a "/" boundary), a
// Secure cookie goes over https only, and an expired cookie goes nowhere.
bool cookie_in_scope(const WebCookie& cookie, const CookieTarget& target, std::int64_t now);

// The value of the Cookie header for a request to `url` at `now`: the cookies in scope, the
// longer paths first (otherwise in the given order), as "name=value" joined by "; ". A cookie
// whose name or value could change the header (control characters, ";", "=" in a name) is
// left out. Empty when no cookie goes there.
std::string cookie_header(std::span<const WebCookie> cookies, std::string_view url,
                          std::int64_t now);

}  // namespace merivane
