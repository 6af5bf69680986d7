/*
 * Checks which cookies go out with a request and how the header value is built from them. The
 * first test sends each row down two routes, cookie_target followed by cookie_in_scope, and
 * cookie_header with a single cookie, and both must agree with the table. The second gives
 * cookie_header a mixed jar and compares exact strings, which pins order, separators and
 * omissions. The third looks at cookie_target alone, the step that splits an address into the
 * parts the scope check needs. The current time is an argument, so no result depends on the clock.
 */
#include "core/cookies.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace merivane {
namespace {

// Passed as the current time, in the same unit as a cookie's expiry. Only the distance between the
// two matters, as in the rows with kNow - 1, kNow and kNow + 1.
constexpr std::int64_t kNow = 1'800'000'000;

// The defaults cover the root path without Secure or expiry, so a row spells out just what it
// tests. Name and value are not empty: a cookie with neither adds nothing to a header, and the
// check for a non-empty header would fail.
WebCookie cookie(std::string domain, std::string path = "/", bool secure = false,
                 std::optional<std::int64_t> expires = std::nullopt) {
    return WebCookie{"sid", "v", std::move(domain), std::move(path), secure, expires};
}

// Holds the cookie by value, so a span of length one can point at it for as long as the table
// lives.
struct ScopeCase {
    const char* what;
    WebCookie cookie;
    const char* url;
    // Also false when the address itself is refused, not just when the cookie is out of scope.
    bool sent;
};

TEST(CookieScope, FollowsHostPathSecureAndExpiry) {
    // Neighbouring rows differ in one detail, so a failure points at one rule. "/docs" covers
    // "/docs/a.pdf" but not "/docsecret.pdf", where the prefix matches but no slash follows it.
    // Expiry is exclusive: a cookie that expires at kNow is already gone.
    const ScopeCase cases[] = {
        // Host-only cookies: that host alone, in any letter case.
        {"host-only, same host", cookie("crm.example.com"), "https://crm.example.com/x", true},
        {"host-only, host in capitals", cookie("crm.example.com"), "https://CRM.Example.COM/",
         true},
        {"host-only, subdomain", cookie("example.com"), "https://crm.example.com/", false},
        {"host-only, parent", cookie("crm.example.com"), "https://example.com/", false},
        {"host-only, other port same host", cookie("crm.example.com"),
         "http://crm.example.com:8443/", true},
        // Domain cookies: the domain and its subdomains, at a label boundary.
        {"domain, the domain itself", cookie(".example.com"), "https://example.com/", true},
        {"domain, subdomain", cookie(".example.com"), "https://a.b.example.com/", true},
        {"domain, suffix without a dot", cookie(".example.com"), "https://badexample.com/", false},
        {"domain, other domain", cookie(".example.com"), "https://example.org/", false},
        {"domain, longer domain than host", cookie(".crm.example.com"), "https://example.com/",
         false},
        // What the client has no list for is never widened.
        {"single label domain", cookie(".com"), "https://example.com/", false},
        {"single label domain, its own host", cookie(".localhost"), "http://localhost/", true},
        {"single label domain, subdomain", cookie(".localhost"), "http://a.localhost/", false},
        // IP addresses: exact match only.
        {"IPv4, host-only", cookie("127.0.0.1"), "http://127.0.0.1:18080/doc.pdf", true},
        {"IPv4, other address", cookie("127.0.0.1"), "http://127.0.0.2/", false},
        {"IPv4, domain suffix", cookie(".0.0.1"), "http://127.0.0.1/", false},
        {"IPv4, domain of the address itself", cookie(".127.0.0.1"), "http://127.0.0.1/", true},
        {"IPv4 short form is an address", cookie(".0.1"), "http://127.0.1/", false},
        {"IPv6 with brackets", cookie("[::1]"), "http://[::1]:8080/", true},
        {"IPv6 without brackets", cookie("::1"), "http://[::1]/", true},
        {"IPv6 other", cookie("::1"), "http://[::2]/", false},
        // Paths (RFC 6265 5.1.4).
        {"path equal", cookie("h", "/docs"), "http://h/docs", true},
        {"path below", cookie("h", "/docs"), "http://h/docs/a.pdf", true},
        {"path with slash, below", cookie("h", "/docs/"), "http://h/docs/a.pdf", true},
        {"path prefix not at a boundary", cookie("h", "/docs"), "http://h/docsecret.pdf", false},
        {"path above", cookie("h", "/docs/"), "http://h/docs", false},
        {"path other", cookie("h", "/admin"), "http://h/docs/a", false},
        {"empty path is root", cookie("h", ""), "http://h/any/where", true},
        {"query is not path", cookie("h", "/docs"), "http://h/?/docs", false},
        {"no path in address", cookie("h", "/"), "http://h", true},
        {"no path in address, deeper cookie", cookie("h", "/docs"), "http://h?q=/docs", false},
        {"path case matters", cookie("h", "/Docs"), "http://h/docs", false},
        // Secure and expiry.
        {"secure over https", cookie("h", "/", true), "https://h/", true},
        {"secure over http", cookie("h", "/", true), "http://h/", false},
        {"expired", cookie("h", "/", false, kNow - 1), "http://h/", false},
        {"expires this second", cookie("h", "/", false, kNow), "http://h/", false},
        {"expires later", cookie("h", "/", false, kNow + 1), "http://h/", true},
        {"session cookie", cookie("h", "/", false, std::nullopt), "http://h/", true},
        // Addresses that take no cookies at all.
        {"ftp", cookie("h"), "ftp://h/", false},
        {"no scheme", cookie("h"), "h/", false},
        {"user info is not the host", cookie("evil"), "http://evil@h/", false},
        {"user info, real host", cookie("h"), "http://evil@h/", true},
        {"backslash in host", cookie("h"), "http://h\\evil/", false},
        {"percent in host", cookie("h"), "http://%68/", false},
        {"empty host", cookie("h"), "http:///x", false},
        {"empty domain", cookie(""), "http://h/", false},
        {"lone dot domain", cookie("."), "http://h/", false},
    };
    for (const auto& c : cases) {
        auto target = cookie_target(c.url);
        // The && keeps *target from being read when the address was refused, as for ftp or an
        // empty host.
        bool sent = target && cookie_in_scope(c.cookie, *target, kNow);
        EXPECT_EQ(sent, c.sent) << c.what;
        // A cookie in scope gives "sid=v" here; one out of scope, or a refused address, must give
        // an empty string.
        EXPECT_EQ(!cookie_header(std::span(&c.cookie, 1), c.url, kNow).empty(), c.sent) << c.what;
    }
}

TEST(CookieHeader, OrdersByPathAndLeavesOutUnsafeCookies) {
    // The shortest paths do not come last here, so output in plain jar order would fail. The
    // cookies a and d share a path, to show how ties are ordered.
    const std::vector<WebCookie> jar = {
        {"a", "1", "crm.example.com", "/", false, std::nullopt},
        {"b", "2", ".example.com", "/docs/", false, std::nullopt},
        {"c", "3", "crm.example.com", "/docs/2026/", false, std::nullopt},
        {"d", "4", "crm.example.com", "/", false, std::nullopt},
        {"e", "5", "other.example.com", "/", false, std::nullopt},
        {"f", "x\r\nX-Evil: 1", "crm.example.com", "/", false, std::nullopt},
        {"g", "a;h=2", "crm.example.com", "/", false, std::nullopt},
        {"i=j", "k", "crm.example.com", "/", false, std::nullopt},
        {"", "bare", "crm.example.com", "/", false, std::nullopt},
        {"", "x=y", "crm.example.com", "/", false, std::nullopt},
        {"", "", "crm.example.com", "/", false, std::nullopt},
        {"s", "secret", "crm.example.com", "/", true, std::nullopt},
        {"v", "with space, comma \"q\"", "crm.example.com", "/", false, std::nullopt},
    };
    // Longest path first: c, then b, then those at "/" in jar order. Left out are e (other host),
    // s (Secure over http), f (line break in the value), g (semicolon in the value) and i=j
    // (equals sign in the name). A nameless cookie is written as its bare value, so x=y is dropped
    // because it would read as a name and a value.
    EXPECT_EQ(cookie_header(jar, "http://crm.example.com/docs/2026/r.pdf", kNow),
              "c=3; b=2; a=1; d=4; bare; v=with space, comma \"q\"");
    // At the root path b and c no longer match, while https lets s in at its jar position, between
    // bare and v.
    EXPECT_EQ(cookie_header(jar, "https://crm.example.com/", kNow),
              "a=1; d=4; bare; s=secret; v=with space, comma \"q\"");
    // The domain cookie b reaches this host too, and its longer path puts it before e.
    EXPECT_EQ(cookie_header(jar, "https://other.example.com/docs/x", kNow), "b=2; e=5");
    EXPECT_EQ(cookie_header(jar, "https://files.example.net/", kNow), "");
}

TEST(CookieTarget, ReadsTheAddress) {
    struct Case {
        const char* url;
        // The parts in order: whether the scheme is https, the host, whether the host is an IP
        // address, and the path. An empty optional means the address is refused.
        std::optional<CookieTarget> target;
    };
    // Scheme and host lose their capitals while the path keeps them. User info, port, brackets,
    // query and fragment are dropped, a missing path becomes "/", and a trailing dot on the host
    // stays. Brackets must be closed and hold an IPv6 address, so "[1234]" is refused.
    const Case cases[] = {
        {"HTTPS://User:pw@Crm.Example.com:8443/Docs/a.pdf?x=1#top",
         CookieTarget{true, "crm.example.com", false, "/Docs/a.pdf"}},
        {"http://[::1]:80", CookieTarget{false, "::1", true, "/"}},
        {"http://10.1.2.3/#/x", CookieTarget{false, "10.1.2.3", true, "/"}},
        {"http://example.com./", CookieTarget{false, "example.com.", false, "/"}},
        {"http://[::1", std::nullopt},
        {"http://[::1]x/", std::nullopt},
        {"http://[::g]/", std::nullopt},
        {"http://[1234]/", std::nullopt},
        {"http://h h/", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cookie_target(c.url), c.target) << c.url;
}

}  // namespace
}  // namespace merivane
