/*
 * Holds the recovery policy without doing any loading: how long to wait after a crash or a failed
 * load, which failures to retry, and the page shown meanwhile. Crashes count as one run while each
 * follows the last closely enough; failed loads step through a fixed table of delays.
 */
#include "shell/recovery.hpp"

#include <algorithm>
#include <array>

#include "shell/assets.hpp"

namespace merivane {

CrashStep CrashRecovery::on_crash(RecoveryClock::time_point now) {
    // The gap is measured from the previous crash, not the first of the run, so a long series of
    // evenly spaced crashes still adds up.
    if (m_crashes > 0 && now - m_last < kCrashLoopGap) {
        ++m_crashes;
    } else {
        m_crashes = 1;
    }
    m_last = now;
    CrashStep step;
    step.crashes_in_loop = m_crashes;
    if (m_crashes < kCrashesBeforePlaceholder) {
        step.delay = m_crashes == 1 ? std::chrono::milliseconds(0) : std::chrono::seconds(2);
        return step;
    }
    step.show = CrashStep::Show::placeholder;
    // At the threshold the delay is 30 s, then 60, 120 and 240; the fifth step would be 480 s and
    // is cut to 300. Limiting the exponent keeps the shift small however long the run gets.
    int doublings = std::min(m_crashes - kCrashesBeforePlaceholder, 4);
    step.delay = std::min<std::chrono::milliseconds>(std::chrono::seconds(30) * (1 << doublings),
                                                     std::chrono::minutes(5));
    return step;
}

std::chrono::milliseconds RetrySchedule::next() {
    constexpr std::array<std::chrono::seconds, 6> kDelays = {
        std::chrono::seconds(1), std::chrono::seconds(2),  std::chrono::seconds(4),
        std::chrono::seconds(8), std::chrono::seconds(15), std::chrono::seconds(30)};
    // The index stops at the last entry, so the seventh and later attempts also wait 30 s.
    auto delay = kDelays[std::min(m_attempt, kDelays.size() - 1)];
    ++m_attempt;
    return delay;
}

bool retries_failed_load(std::string_view uri, LoadFailure failure) {
    if (failure != LoadFailure::network) return false;
    return uri.starts_with("http://") || uri.starts_with("https://");
}

std::string unreachable_page(std::string_view uri) {
    std::string escaped;
    // Escaping in a single pass keeps the "&" of an inserted entity from being escaped again:
    // "a&b<" becomes "a&amp;b&lt;".
    for (char c : uri) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            default:
                escaped.push_back(c);
        }
    }
    auto asset = lookup_asset("/unreachable.html");
    std::string page = asset ? asset->body : std::string("<!doctype html><p>@ADDRESS@</p>");
    const std::string_view marker = "@ADDRESS@";
    // The search resumes behind the inserted text; an address that itself contains the marker
    // would otherwise be replaced without end.
    for (auto at = page.find(marker); at != std::string::npos;
         at = page.find(marker, at + escaped.size()))
        page.replace(at, marker.size(), escaped);
    return page;
}

}  // namespace merivane
