/*
 * Turns the update server's JSON text into a ReleaseAnswer, stopping at the first problem with an
 * error naming it. The version, notes and date are read from the top level, while the address and
 * signature come from one chosen object, either a platform entry or the root. Text members go
 * through one helper that keeps "wrong type" apart from "not set", so the parser itself decides
 * which of them are required.
 */
#include "updater/release.hpp"

#include <nlohmann/json.hpp>

namespace merivane {
namespace {

using nlohmann::json;

// An optional text member: absent or null is "not set", any other non-text is an error.
Result<std::optional<std::string>> optional_text(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string())
        return fail(std::string("the `") + key + "` field of the updater response is not a string");
    return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

Result<ReleaseAnswer> parse_release_answer(std::string_view body, std::string_view platform_key,
                                           std::string_view package_kind) {
    // With exceptions off, malformed text yields a discarded value, which has to be checked before
    // anything is read from it.
    json root = json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (root.is_discarded()) return fail("the updater response is not valid JSON");
    if (!root.is_object()) return fail("the updater response is not a JSON object");

    ReleaseAnswer answer;
    auto version = optional_text(root, "version");
    // Two layers are tested: `!version` means the member has the wrong type, `!*version` on the
    // next line that it is absent or null.
    if (!version) return std::unexpected(version.error());
    if (!*version) return fail("the `version` field was not set on the updater response");
    auto parsed = SemVer::parse(**version);
    if (!parsed) return std::unexpected(parsed.error());
    answer.version = std::move(*parsed);

    auto notes = optional_text(root, "notes");
    if (!notes) return std::unexpected(notes.error());
    answer.notes = std::move(*notes);
    auto pub_date = optional_text(root, "pub_date");
    if (!pub_date) return std::unexpected(pub_date.error());
    answer.pub_date = std::move(*pub_date);

    // Where the download is described: a platform entry, or the answer itself.
    const json* source = &root;
    static const json kNoEntry = json::object();
    if (auto platforms = root.find("platforms"); platforms != root.end() && !platforms->is_null()) {
        if (!platforms->is_object())
            return fail("the `platforms` field of the updater response is not an object");
        // Once "platforms" is present, the top-level address no longer counts: if no key matches,
        // this empty object makes the lookup below fail with "url not set".
        source = &kNoEntry;
        auto pick = [&](const std::string& key) -> const json* {
            auto it = platforms->find(key);
            // Points into `root`, which outlives every use of `source`.
            return it == platforms->end() ? nullptr : &*it;
        };
        const json* entry = nullptr;
        if (!package_kind.empty())
            entry = pick(std::string(platform_key) + "-" + std::string(package_kind));
        // With key "linux-x86_64" and kind "deb", "linux-x86_64-deb" is tried first, then
        // "linux-x86_64". The fallback happens only when the first key is absent; an entry that
        // exists but is null or another non-object is an error.
        if (!entry) entry = pick(std::string(platform_key));
        if (entry) {
            if (!entry->is_object())
                return fail("the `platforms` entry for this platform is not an object");
            source = entry;
        }
    }

    auto url = optional_text(*source, "url");
    if (!url) return std::unexpected(url.error());
    if (!*url) return fail("the `url` field was not set on the updater response");
    auto signature = optional_text(*source, "signature");
    if (!signature) return std::unexpected(signature.error());
    if (!*signature) return fail("the `signature` field was not set on the updater response");
    answer.url = std::move(**url);
    answer.signature = std::move(**signature);
    return answer;
}

}  // namespace merivane
