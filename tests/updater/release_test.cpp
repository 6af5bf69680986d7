/*
 * Feeds update server answers, as JSON text, to parse_release_answer and compares the chosen
 * download or the exact error text. The platform is fixed to linux-x86_64, and the package kind
 * varies from row to row. The table covers which entry wins and which field is reported when
 * something is missing or has the wrong type; the second test covers the optional fields and the
 * version text.
 */
#include <gtest/gtest.h>

#include "updater/release.hpp"

namespace merivane {
namespace {

// The same text is expected whether the field is absent, null, or belongs only to entries that do
// not apply.
constexpr const char* kUrlMissing = "the `url` field was not set on the updater response";
constexpr const char* kSignatureMissing =
    "the `signature` field was not set on the updater response";

// One row of the table. Exactly one of url and error is set, and the loop uses error to decide
// which outcome to expect.
struct Case {
    const char* name;
    const char* body;
    const char* kind;   // the running copy's package kind, "" when unknown
    const char* url;    // expected download address, or nullptr
    const char* error;  // expected error text, or nullptr
};

TEST(ReleaseAnswer, PicksThisPlatformsDownload) {
    // The lookup tries the platform with the kind first, such as "linux-x86_64-appimage", then
    // "linux-x86_64" alone. The top-level url and signature count only if there is no platforms
    // object; once there is one, they are not a fallback. An unknown kind skips the first step, so
    // a lone "-deb" entry is not picked for it.
    const Case cases[] = {
        {"long key wins when the kind is known",
         R"({"version":"1.8.7","platforms":{"linux-x86_64":{"url":"u-plain","signature":"s"},
             "linux-x86_64-appimage":{"url":"u-appimage","signature":"s"}}})",
         "appimage", "u-appimage", nullptr},
        {"short key for a known kind without its own entry",
         R"({"version":"1.8.7","platforms":{"linux-x86_64":{"url":"u-plain","signature":"s"},
             "linux-x86_64-appimage":{"url":"u-appimage","signature":"s"}}})",
         "deb", "u-plain", nullptr},
        {"short key for an unknown kind",
         R"({"version":"1.8.7","platforms":{"linux-x86_64":{"url":"u-plain","signature":"s"}}})",
         "", "u-plain", nullptr},
        {"the long key is not used when the kind is unknown",
         R"({"version":"1.8.7","platforms":{"linux-x86_64-deb":{"url":"u-deb","signature":"s"}}})",
         "", nullptr, kUrlMissing},
        {"top level without platforms", R"({"version":"1.8.7","url":"u-top","signature":"s"})",
         "deb", "u-top", nullptr},
        {"only another platform's keys",
         R"({"version":"1.8.7","platforms":{"windows-x86_64":{"url":"u-win","signature":"s"},
             "windows-x86_64-nsis":{"url":"u-nsis","signature":"s"}}})",
         "appimage", nullptr, kUrlMissing},
        {"top level is ignored when platforms has no entry",
         R"({"version":"1.8.7","url":"u-top","signature":"s","platforms":{"darwin-aarch64":{}}})",
         "", nullptr, kUrlMissing},
        {"no url", R"({"version":"1.8.7","signature":"s"})", "", nullptr, kUrlMissing},
        {"no signature", R"({"version":"1.8.7","url":"u"})", "", nullptr, kSignatureMissing},
        {"entry without signature",
         R"({"version":"1.8.7","platforms":{"linux-x86_64":{"url":"u"}}})", "", nullptr,
         kSignatureMissing},
        {"null url counts as missing", R"({"version":"1.8.7","url":null,"signature":"s"})", "",
         nullptr, kUrlMissing},
        {"no version", R"({"url":"u","signature":"s"})", "", nullptr,
         "the `version` field was not set on the updater response"},
        {"version not semantic", R"({"version":"1.8","url":"u","signature":"s"})", "", nullptr,
         "invalid semantic version: \"1.8\""},
        {"not JSON", "<html>", "", nullptr, "the updater response is not valid JSON"},
        {"not an object", "[1,2]", "", nullptr, "the updater response is not a JSON object"},
        {"url not text", R"({"version":"1.8.7","url":5,"signature":"s"})", "", nullptr,
         "the `url` field of the updater response is not a string"},
        {"platforms not an object", R"({"version":"1.8.7","platforms":[]})", "", nullptr,
         "the `platforms` field of the updater response is not an object"},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message. An ASSERT that fails ends the whole test, so the
        // rows after it are not run.
        SCOPED_TRACE(c.name);
        auto answer = parse_release_answer(c.body, "linux-x86_64", c.kind);
        if (c.error) {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error().text, c.error);
        } else {
            ASSERT_TRUE(answer) << answer.error().text;
            EXPECT_EQ(answer->url, c.url);
            // The rows that succeed all use "s", so one fixed value is enough here.
            EXPECT_EQ(answer->signature, "s");
        }
    }
}

TEST(ReleaseAnswer, KeepsNotesAndDate) {
    auto answer = parse_release_answer(
        R"({"version":"v2.0.0-rc.1","notes":"修复 \"打印\"","pub_date":"2024-05-01T10:00:00Z",
            "url":"u","signature":"s"})",
        "linux-x86_64", "");
    ASSERT_TRUE(answer) << answer.error().text;
    // The leading "v" is accepted but is not part of the version, so it is gone when the version
    // is written out again.
    EXPECT_EQ(answer->version.to_string(), "2.0.0-rc.1");
    // In the raw string the backslashes reach the JSON reader, which turns \" into a plain quote.
    EXPECT_EQ(answer->notes, "修复 \"打印\"");
    EXPECT_EQ(answer->pub_date, "2024-05-01T10:00:00Z");

    auto bare = parse_release_answer(R"({"version":"1.8.7","url":"u","signature":"s"})",
                                     "linux-x86_64", "");
    ASSERT_TRUE(bare);
    // Missing notes and date leave their fields empty and are no error, unlike a missing url,
    // signature or version.
    EXPECT_FALSE(bare->notes);
    EXPECT_FALSE(bare->pub_date);
}

}  // namespace
}  // namespace merivane
