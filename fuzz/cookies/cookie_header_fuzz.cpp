// Fuzz target for the choice of the webview's cookies for a request and the Cookie header they
// make. The input is lines: the request's address, the current time (seconds since 1970), then
// one cookie a line as tab-separated fields: name, value, domain, path, "s" for Secure (any
// other text: not Secure), expiry (seconds since 1970; absent or not a number: a session
// cookie).
//
// It stops (traps) when:
//   - the header carries a control character, or is not empty for an address that takes no
//     cookies;
//   - a cookie is in scope that is expired, Secure over http, on another host than its
//     host-only domain, outside its domain (not the domain itself nor below it at a dot, or a
//     subdomain of an IP address or a single-label domain), or outside its path;
//   - the header has another number of cookies than are in scope and sendable;
//   - an address rebuilt from its target reads as another target.

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "invariant.hpp"
#include "core/cookies.hpp"

namespace {

using merivane::WebCookie;

using fuzz_support::check;

std::vector<std::string_view> split(std::string_view text, char at) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto cut = text.find(at);
        parts.push_back(text.substr(0, cut));
        if (cut == std::string_view::npos) return parts;
        text.remove_prefix(cut + 1);
    }
}

std::optional<std::int64_t> number(std::string_view text) {
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool sendable(const WebCookie& c) {
    auto bad = [](char x) { return static_cast<unsigned char>(x) < 0x20 || x == 0x7F || x == ';'; };
    for (char x : c.name)
        if (bad(x) || x == '=') return false;
    for (char x : c.value)
        if (bad(x)) return false;
    return !c.name.empty() || (!c.value.empty() && c.value.find('=') == std::string::npos);
}

// What being in scope implies, checked from the outside.
void check_scope(const WebCookie& cookie, const merivane::CookieTarget& target, std::int64_t now) {
    check(!cookie.expires || *cookie.expires > now, "an expired cookie in scope");
    check(!cookie.secure || target.https, "a Secure cookie over http");
    std::string domain = lower(cookie.domain);
    bool domain_cookie = domain.starts_with('.');
    if (domain_cookie) domain.erase(0, 1);
    if (domain.size() > 2 && domain.front() == '[' && domain.back() == ']')
        domain = domain.substr(1, domain.size() - 2);
    if (domain != target.host) {
        check(domain_cookie, "a host-only cookie on another host");
        check(!target.ip, "a domain cookie on a subdomain of an IP address");
        check(domain.find('.') != std::string::npos, "a single-label domain widened");
        check(target.host.ends_with("." + domain), "a domain cookie outside its domain");
    }
    std::string path = cookie.path.empty() ? "/" : cookie.path;
    check(target.path.starts_with(path), "a cookie outside its path");
    check(
        target.path.size() == path.size() || path.back() == '/' || target.path[path.size()] == '/',
        "a path matched inside a segment");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto lines = split(input, '\n');
    if (lines.size() < 2) return 0;
    std::string url(lines[0]);
    std::int64_t now = number(lines[1]).value_or(0);
    std::vector<WebCookie> cookies;
    for (std::size_t i = 2; i < lines.size() && cookies.size() < 64; ++i) {
        auto fields = split(lines[i], '\t');
        if (fields.size() < 4) continue;
        WebCookie cookie{std::string(fields[0]), std::string(fields[1]), std::string(fields[2]),
                         std::string(fields[3])};
        cookie.secure = fields.size() > 4 && fields[4] == "s";
        if (fields.size() > 5) cookie.expires = number(fields[5]);
        cookies.push_back(std::move(cookie));
    }

    std::string header = merivane::cookie_header(cookies, url, now);
    for (char c : header)
        check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F,
              "a control character in the header");
    auto target = merivane::cookie_target(url);
    if (!target) {
        check(header.empty(), "cookies for an address that takes none");
        return 0;
    }
    std::size_t in_scope = 0;
    for (const auto& cookie : cookies) {
        if (!merivane::cookie_in_scope(cookie, *target, now)) continue;
        check_scope(cookie, *target, now);
        if (sendable(cookie)) ++in_scope;
    }
    std::size_t pieces = header.empty() ? 0 : split(header, ';').size();
    check(pieces == in_scope, "the header does not hold the cookies in scope");

    std::string host =
        target->host.find(':') != std::string::npos ? "[" + target->host + "]" : target->host;
    std::string rebuilt = (target->https ? "https://" : "http://") + host + target->path;
    auto again = merivane::cookie_target(rebuilt);
    check(again && *again == *target, "an address rebuilt from its target reads otherwise");
    return 0;
}
