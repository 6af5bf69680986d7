// When a window's page is loaded again: after crashes, and after a server that could not be
// reached.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "shell/recovery.hpp"

namespace merivane {
namespace {

using namespace std::chrono_literals;
using Show = CrashStep::Show;

TEST(CrashRecovery, ReloadsAtOnceThenBacksOffAndShowsThePlaceholderInALoop) {
    struct Step {
        std::chrono::seconds after_previous;
        Show show;
        std::chrono::milliseconds delay;
    };
    const std::vector<Step> steps = {
        {0s, Show::page, 0ms},          // a first crash: reload at once
        {5s, Show::page, 2s},           // again soon after: reload after a pause
        {5s, Show::placeholder, 30s},   // a loop: the placeholder, the page much later
        {29s, Show::placeholder, 60s},  // still within the gap
        {20s, Show::placeholder, 120s},
        {20s, Show::placeholder, 240s},
        {20s, Show::placeholder, 300s},  // at most five minutes
        {20s, Show::placeholder, 300s},
        {31s, Show::page, 0ms},  // after a quiet spell it counts from one again
        {31s, Show::page, 0ms},
    };
    CrashRecovery recovery;
    auto now = RecoveryClock::time_point{} + 1000h;
    int index = 0;
    for (const auto& s : steps) {
        now += s.after_previous;
        CrashStep step = recovery.on_crash(now);
        EXPECT_EQ(step.show, s.show) << "crash " << index;
        EXPECT_EQ(step.delay, s.delay) << "crash " << index;
        ++index;
    }
}

TEST(RetrySchedule, DoublesUpToThirtySecondsAndStartsAgainAfterReset) {
    RetrySchedule schedule;
    std::vector<std::chrono::milliseconds> delays;
    for (int i = 0; i < 8; ++i) delays.push_back(schedule.next());
    EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 15s, 30s, 30s, 30s}));
    schedule.reset();
    EXPECT_EQ(schedule.next(), 1s);
}

TEST(FailedLoad, OnlyNetworkFailuresOfWebAddressesAreRetried) {
    struct Case {
        const char* uri;
        LoadFailure failure;
        bool retried;
    };
    const Case cases[] = {
        {"http://127.0.0.1:18080/login/", LoadFailure::network, true},
        {"https://crm.example.com/", LoadFailure::network, true},
        {"http://127.0.0.1:18080/login/", LoadFailure::cancelled, false},  // user or page
        {"http://127.0.0.1:18080/export", LoadFailure::policy, false},     // became a download
        {"http://127.0.0.1:18080/login/", LoadFailure::other, false},
        {"merivane://localhost/", LoadFailure::network, false},
        {"file:///tmp/x.html", LoadFailure::network, false},
        {"", LoadFailure::network, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(retries_failed_load(c.uri, c.failure), c.retried) << c.uri;
}

TEST(FailedLoad, UnreachablePageIsChineseAndNamesTheAddressEscaped) {
    std::string page = unreachable_page("http://crm.example.com/a?b=1&c=<x>\"");
    EXPECT_NE(page.find("lang=\"zh-CN\""), std::string::npos);
    EXPECT_NE(page.find("无法连接"), std::string::npos);
    EXPECT_NE(page.find("自动重试"), std::string::npos);
    EXPECT_NE(page.find("http://crm.example.com/a?b=1&amp;c=&lt;x&gt;&quot;"), std::string::npos);
    EXPECT_EQ(page.find("<x>"), std::string::npos);
    EXPECT_EQ(page.find("@ADDRESS@"), std::string::npos);
}

}  // namespace
}  // namespace merivane
