#pragma once

// When a window's page is loaded again after its web process died or its server could not be
// reached. Portable and clock-free: callers pass the time, the window shell runs the timers.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace merivane {

using RecoveryClock = std::chrono::steady_clock;

// Crashes closer together than this belong to one crash loop.
inline constexpr std::chrono::seconds kCrashLoopGap{30};
// From this many crashes in a loop on, the placeholder page is shown instead of the page.
inline constexpr int kCrashesBeforePlaceholder = 3;

// What to do after a window's web process ended without being asked to.
struct CrashStep {
    enum class Show { page, placeholder };
    Show show = Show::page;
    std::chrono::milliseconds delay{0};  // before the page is loaded again
    int crashes_in_loop = 1;
};

// Counts the crashes of one window's page. A first crash reloads at once; one that follows
// within kCrashLoopGap reloads after a pause; from the kCrashesBeforePlaceholder-th on the
// placeholder page is shown and the page is tried again after 30 s, doubling up to 5 min.
// Used on the UI thread only.
class CrashRecovery {
  public:
    CrashStep on_crash(RecoveryClock::time_point now);

  private:
    int m_crashes = 0;
    RecoveryClock::time_point m_last{};
};

// Delays between attempts to load a page whose server could not be reached: 1, 2, 4, 8, 15
// and then every 30 seconds. reset() starts again at 1 s after a page loaded.
class RetrySchedule {
  public:
    std::chrono::milliseconds next();
    void reset() { m_attempt = 0; }
    std::size_t attempts() const { return m_attempt; }

  private:
    std::size_t m_attempt = 0;
};

// Whether a failed navigation to `uri` shows the unreachable page and is retried: only
// network addresses (http, https), and only for failures of the network itself, not a
// navigation the user or the page cancelled or a response turned into a download.
enum class LoadFailure { network, cancelled, policy, other };
bool retries_failed_load(std::string_view uri, LoadFailure failure);

// The unreachable page for `uri`: the embedded page with the address filled in (HTML-escaped).
std::string unreachable_page(std::string_view uri);

}  // namespace merivane
