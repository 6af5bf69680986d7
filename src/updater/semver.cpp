/*
 * Parses, prints and orders semantic versions. Parsing peels the text from the right, first build
 * metadata, then prerelease, and what remains must be exactly three numbers. The comparison relies
 * on what parsing has checked, in particular that numeric identifiers carry no leading zeros. Any
 * rejected piece fails the whole parse with an error quoting the original text.
 */
#include "updater/semver.hpp"

#include <charconv>

namespace merivane {
namespace {

bool is_digits(std::string_view s) {
    // Rejecting empty text also rejects the empty parts that `split` yields for input such as
    // "1..2".
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool is_identifier(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        bool ok =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// A numeric part: digits only, no leading zero (except "0" itself), fits 64 bits.
bool parse_number(std::string_view s, unsigned long long& out) {
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
    // Digits alone may still overflow: 18446744073709551616 is one past the 64-bit maximum and
    // comes back as an error.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t pos = s.find(sep, start);
        // At the last part `pos` is npos, and `substr` clamps the oversized count to the end. A
        // trailing separator therefore gives a final empty part: "1.2." becomes "1", "2" and "".
        parts.push_back(s.substr(start, pos - start));
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return parts;
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    bool a_num = is_digits(a);
    bool b_num = is_digits(b);
    if (a_num && b_num) {
        // Numeric identifiers have no leading zeros, so the longer one is the larger.
        if (a.size() != b.size()) return a.size() <=> b.size();
        // For equal lengths, text order is numeric order, so identifiers of any length compare
        // without conversion or overflow. "9" against "10" was already settled by length.
        return a.compare(b) <=> 0;
    }
    if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
    std::string_view rest = text;
    if (rest.starts_with('v')) rest.remove_prefix(1);
    auto invalid = [&] { return fail("invalid semantic version: \"" + std::string(text) + "\""); };

    SemVer v;
    // Build metadata must go first because it may contain '-': in "1.0.0+a-b" the dash would
    // otherwise be taken for the start of a prerelease.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        std::string_view build = rest.substr(plus + 1);
        for (auto id : split(build, '.'))
            if (!is_identifier(id)) return invalid();
        v.build = std::string(build);
        rest = rest.substr(0, plus);
    }
    // Only the first dash separates, so "1.0.0-rc-1" has the single identifier "rc-1".
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        for (auto id : split(rest.substr(dash + 1), '.')) {
            if (!is_identifier(id)) return invalid();
            // Refuses "01" but accepts "0" and "0a"; `compare_identifier` needs this to rank
            // numbers by length.
            if (is_digits(id) && id.size() > 1 && id[0] == '0') return invalid();
            v.prerelease.emplace_back(id);
        }
        rest = rest.substr(0, dash);
    }
    auto core = split(rest, '.');
    // The count is tested first, so short input never indexes past the end of `core`.
    if (core.size() != 3 || !parse_number(core[0], v.major) || !parse_number(core[1], v.minor) ||
        !parse_number(core[2], v.patch))
        return invalid();
    return v;
}

std::string SemVer::to_string() const {
    std::string s =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    for (std::size_t i = 0; i < prerelease.size(); ++i) s += (i == 0 ? "-" : ".") + prerelease[i];
    if (!build.empty()) s += "+" + build;
    return s;
}

std::strong_ordering SemVer::operator<=>(const SemVer& other) const {
    if (auto c = major <=> other.major; c != 0) return c;
    if (auto c = minor <=> other.minor; c != 0) return c;
    if (auto c = patch <=> other.patch; c != 0) return c;
    // A release ranks above any of its prereleases.
    if (prerelease.empty() != other.prerelease.empty())
        return prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    std::size_t n = std::min(prerelease.size(), other.prerelease.size());
    for (std::size_t i = 0; i < n; ++i)
        if (auto c = compare_identifier(prerelease[i], other.prerelease[i]); c != 0) return c;
    // Reached when all shared identifiers are equal: "1.0.0-alpha" sorts below "1.0.0-alpha.1",
    // and two releases, both with empty lists, come out equal.
    return prerelease.size() <=> other.prerelease.size();
}

}  // namespace merivane
