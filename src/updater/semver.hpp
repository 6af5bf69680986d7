#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace merivane {

// A semantic version (MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]) ordered by precedence: build
// metadata is ignored, a prerelease sorts below its release, prerelease identifiers compare
// numerically when both are numeric, numeric ones sort below alphanumeric ones, and a longer
// list wins when all shared identifiers are equal.
struct SemVer {
    unsigned long long major = 0;
    unsigned long long minor = 0;
    unsigned long long patch = 0;
    std::vector<std::string> prerelease;
    std::string build;

    // Accepts the strict notation; a single leading "v" is tolerated, as update servers often
    // write "v1.8.7".
    static Result<SemVer> parse(std::string_view text);

    // The canonical text, without a leading "v".
    std::string to_string() const;

    std::strong_ordering operator<=>(const SemVer& other) const;
    bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

}  // namespace merivane
