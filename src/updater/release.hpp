#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "updater/semver.hpp"

namespace merivane {

// What the update server offers, reduced to this platform's download.
struct ReleaseAnswer {
    SemVer version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;  // base64 of a minisign signature file
};

// Reads the update server's JSON answer. The download is taken from "platforms" under
// `platform_key` + "-" + `package_kind` when the kind is known (non-empty) and that entry
// exists, else under `platform_key`; an answer without "platforms" gives it through its
// top-level "url" and "signature".
Result<ReleaseAnswer> parse_release_answer(std::string_view body, std::string_view platform_key,
                                           std::string_view package_kind);

}  // namespace merivane
