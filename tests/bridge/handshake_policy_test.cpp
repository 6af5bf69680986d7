// Who may open a bridge connection: Origin and Host rules.

#include "bridge/handshake_policy.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace merivane::testing {
namespace {

// One request and its expected verdict. An absent header is nullopt, which differs from a header
// sent empty: no Origin is allowed, while an empty Origin is refused.
struct HandshakeCase {
    std::optional<std::string> origin;
    std::optional<std::string> host;
    bool allowed;
};

TEST(HandshakePolicy, AllowsTheCrmTheAppAndConfiguredOriginsOnLoopbackHosts) {
    AppConfig config = test_config();
    // The path is there on purpose: a page's Origin carries none, so the policy has to reduce this
    // URL to https, crm.example.com and port 443. That is why an Origin with an explicit ":443"
    // passes and one with ":8443" does not.
    config.crm_url = "https://crm.example.com/login/";
    config.allowed_origins = {"http://intranet.example:8080", "https://other.example/"};
    HandshakePolicy policy(config, 16888);
    const std::string host = "127.0.0.1:16888";
    std::vector<HandshakeCase> cases = {
        // No Origin: a local program, not a page.
        {std::nullopt, host, true},
        {"https://crm.example.com", host, true},
        {"https://crm.example.com:443", host, true},
        {"HTTPS://CRM.Example.com", host, true},
        {"merivane://localhost", host, true},
        {"http://intranet.example:8080", host, true},
        {"https://other.example", host, true},
        // Scheme, host and port compare exactly; no substring or suffix matches.
        {"http://crm.example.com", host, false},
        {"https://crm.example.com:8443", host, false},
        {"https://crm.example.com.evil.example", host, false},
        {"https://evil.example/https://crm.example.com", host, false},
        {"https://evilcrm.example.com", host, false},
        {"https://user@crm.example.com", host, false},
        {"https://crm.example.com/", host, false},
        {"http://intranet.example", host, false},
        {"merivane://localhost:1", host, false},
        {"null", host, false},
        {"", host, false},
        {"file://", host, false},
        // Host must be a loopback name or address with the listening port.
        {std::nullopt, "localhost:16888", true},
        {std::nullopt, "LOCALHOST:16888", true},
        {std::nullopt, "[::1]:16888", true},
        {"https://crm.example.com", "localhost:16888", true},
        {std::nullopt, std::nullopt, false},
        {std::nullopt, "127.0.0.1", false},
        {std::nullopt, "127.0.0.1:16889", false},
        {std::nullopt, "127.0.0.1:016888x", false},
        {std::nullopt, "evil.example:16888", false},
        {std::nullopt, "localhost.evil.example:16888", false},
        {std::nullopt, "127.0.0.2:16888", false},
        {std::nullopt, "0.0.0.0:16888", false},
        {"https://crm.example.com", "evil.example:16888", false},
    };
    for (const auto& c : cases) {
        auto verdict = policy.check(c.origin, c.host);
        // A failed expectation does not end the loop, so one run reports every wrong case with its
        // headers.
        EXPECT_EQ(bool(verdict), c.allowed)
            << "Origin " << c.origin.value_or("(none)") << ", Host " << c.host.value_or("(none)");
    }
}

TEST(HandshakePolicy, TheDefaultCrmOriginIsTheDemoSite) {
    HandshakePolicy policy(test_config(), 16888);
    EXPECT_TRUE(policy.check("http://127.0.0.1:18080", "127.0.0.1:16888"));
    EXPECT_FALSE(policy.check("http://localhost:18080", "127.0.0.1:16888"));
}

TEST(OriginOfUrl, ReadsSchemeHostAndPort) {
    struct Case {
        std::string url;
        std::optional<WebOrigin> origin;
    };
    // Path, query, fragment and user info are dropped, and a missing https port becomes 443. The
    // merivane scheme has no default port and yields 0. A URL without a scheme or host gives
    // nullopt, as does an empty port or one above 65535, such as 99999.
    std::vector<Case> cases = {
        {"http://127.0.0.1:18080/login/", WebOrigin{"http", "127.0.0.1", 18080}},
        {"https://crm.example.com/login/?a=b", WebOrigin{"https", "crm.example.com", 443}},
        {"https://u:p@crm.example.com#x", WebOrigin{"https", "crm.example.com", 443}},
        {"http://[::1]:8080", WebOrigin{"http", "[::1]", 8080}},
        {"merivane://localhost", WebOrigin{"merivane", "localhost", 0}},
        {"crm.example.com/login/", std::nullopt},
        {"https://", std::nullopt},
        {"https://host:99999/", std::nullopt},
        {"https://host:/", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(origin_of_url(c.url), c.origin) << c.url;
}

}  // namespace
}  // namespace merivane::testing
