/*
 * Checks how version texts are parsed, ordered and printed, which decides whether an offered
 * release is newer than the running one. Pairs are compared in both directions, and malformed
 * texts have to be refused instead of being repaired.
 */
#include <gtest/gtest.h>

#include "updater/semver.hpp"

namespace merivane {
namespace {

TEST(SemVer, OrdersByPrecedence) {
    // Each row: lower < higher.
    const std::pair<const char*, const char*> rows[] = {
        {"1.8.6", "1.8.7"},
        {"1.8.6", "1.9.0"},
        {"1.8.6", "2.0.0"},
        {"1.8.9", "1.8.10"},  // numeric, not text, comparison
        {"1.8.7-alpha", "1.8.7"},
        {"1.8.7-alpha", "1.8.7-alpha.1"},
        {"1.8.7-alpha.1", "1.8.7-alpha.beta"},
        {"1.8.7-alpha.beta", "1.8.7-beta"},
        {"1.8.7-beta", "1.8.7-beta.2"},
        {"1.8.7-beta.2", "1.8.7-beta.11"},
        {"1.8.7-beta.11", "1.8.7-rc.1"},
        {"1.8.7-rc.1", "1.8.7"},
        {"1.8.7-1", "1.8.7-a"},  // numeric identifiers rank below alphanumeric ones
        {"1.8.6", "1.8.7-rc.1"},
    };
    for (const auto& [lower, higher] : rows) {
        auto a = SemVer::parse(lower);
        auto b = SemVer::parse(higher);
        ASSERT_TRUE(a && b) << lower << " " << higher;
        EXPECT_LT(*a, *b) << lower << " < " << higher;
        EXPECT_GT(*b, *a) << higher << " > " << lower;
    }
}

TEST(SemVer, IgnoresBuildMetadataAndLeadingV) {
    EXPECT_EQ(*SemVer::parse("1.8.7+build.5"), *SemVer::parse("1.8.7"));
    EXPECT_EQ(*SemVer::parse("v1.8.7"), *SemVer::parse("1.8.7"));
    // Build metadata plays no part in comparison, yet it is kept and printed.
    EXPECT_EQ(SemVer::parse("v1.8.7-rc.1+sha.5")->to_string(), "1.8.7-rc.1+sha.5");
    // The largest value that 64 bits hold. One more, 18446744073709551616, is in the list of
    // refused texts below, so a number that overflows is an error and does not wrap around.
    EXPECT_EQ(SemVer::parse("18446744073709551615.0.0")->major, 18446744073709551615ull);
}

TEST(SemVer, RefusesMalformedVersions) {
    for (const char* text : {"", "1", "1.8", "1.8.6.1", "01.8.6", "1.08.6", "1.8.6-", "1.8.6-01",
                             "1.8.6-a..b", "1.8.6+", "1.8.6+a+b", "1.8.6-a_b", " 1.8.6", "1.8.6 ",
                             "vv1.8.6", "V1.8.6", "1.-8.6", "18446744073709551616.0.0", "1.8.x"}) {
        EXPECT_FALSE(SemVer::parse(text)) << '"' << text << '"';
    }
}

}  // namespace
}  // namespace merivane
