// When a window's page is loaded again: after crashes, and after a server that could not be
// reached.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "shell/assets.hpp"
#include "shell/page_recovery.hpp"
#include "shell/recovery.hpp"

#include <utility>

namespace merivane {
namespace {

using namespace std::chrono_literals;
using Show = CrashStep::Show;

// The steps form one story: `now` moves on by after_previous, so a row's result depends on the
// rows above it. The rows at 29 s and 31 s pin the quiet spell that resets the count to somewhere
// between the two, and the delay doubles from 30 s until 480 s is cut to 300 s.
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

// The step after 8 s is 15 s, not 16 s, and 30 s then repeats. next() moves the schedule on, so
// the order of the calls matters, and reset() is what brings 1 s back.
TEST(RetrySchedule, DoublesUpToThirtySecondsAndStartsAgainAfterReset) {
    RetrySchedule schedule;
    std::vector<std::chrono::milliseconds> delays;
    for (int i = 0; i < 8; ++i) delays.push_back(schedule.next());
    EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 15s, 30s, 30s, 30s}));
    schedule.reset();
    EXPECT_EQ(schedule.next(), 1s);
}

// A retry needs both a network failure and an http or https address. The last three rows have the
// right failure with another scheme or an empty address, the three before them a web address with
// another failure, so either half breaking shows up.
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

// The address comes from outside the page, so markup in it must arrive as text: the ampersand, the
// angle brackets and the quote are turned into entities. The last two checks make sure that
// neither the raw tag nor the template's marker is left in the result.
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

namespace merivane {
namespace {

// A webview that writes down what the recovery asked of it.
struct RecordingHost : PageHost {
    std::string uri = "https://crm.example/login/";
    std::vector<std::string> calls;
    std::string current_uri() override { return uri; }
    void load(const std::string& u) override { calls.push_back("load " + u); }
    void show_page(const std::string& html, const std::string& u) override {
        // The kind of page is told by comparing the HTML with what unreachable_page() gives for
        // the same address and with the /index.html asset. The asset is looked up at each call, so
        // it has to exist even in tests that show the unreachable page.
        const bool unreachable = html == unreachable_page(u);
        const bool placeholder = html == lookup_asset("/index.html")->body;
        calls.push_back(std::string(unreachable   ? "unreachable "
                                    : placeholder ? "placeholder "
                                                  : "other ") +
                        u);
    }
    void start_timer(std::chrono::milliseconds delay) override {
        calls.push_back("timer " + std::to_string(delay.count()));
    }
    void cancel_timer() override { calls.push_back("cancel"); }
    // Hands over the calls and leaves the list empty, so that an expectation covers just what
    // happened since the last take().
    std::vector<std::string> take() { return std::exchange(calls, {}); }
};

using Calls = std::vector<std::string>;

// The test plays the webview and the clock: crash times are passed in, and on_timer() is called by
// hand where a planned delay would have run out. Three crashes within 6 s go from a reload at
// once, over a pause of 2 s, to the placeholder and 30 s.
TEST(PageRecovery, CrashesReloadWithTheBackOffAndTheLastOneShowsThePlaceholder) {
    RecordingHost host;
    PageRecovery page("main", "https://crm.example/login/", host);
    auto t = RecoveryClock::now();
    ::testing::internal::CaptureStderr();
    page.on_process_gone(ProcessGone::crashed, t);
    EXPECT_EQ(host.take(), (Calls{"timer 0"}));
    page.on_timer();
    EXPECT_EQ(host.take(), (Calls{"load https://crm.example/login/"}));
    page.on_process_gone(ProcessGone::unresponsive, t + std::chrono::seconds(5));
    EXPECT_EQ(host.take(), (Calls{"timer 2000"}));
    page.on_process_gone(ProcessGone::crashed, t + std::chrono::seconds(6));
    EXPECT_EQ(host.take(), (Calls{"placeholder https://crm.example/login/", "timer 30000"}));
    // The placeholder's own load does not count as the page being back.
    page.on_load_started();
    page.on_load_finished();
    EXPECT_EQ(host.take(), Calls{});
    page.on_timer();
    EXPECT_EQ(host.take(), (Calls{"load https://crm.example/login/"}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[taviro] 窗口 main 的页面进程已退出，重新加载页面: https://crm.example/login/\n"
              "[taviro] 窗口 main 的页面进程无响应，重新加载页面（2 秒后）: "
              "https://crm.example/login/\n"
              "[taviro] 窗口 main 的页面进程反复退出（连续 3 次），显示占位页，30 秒后重新加载页面: "
              "https://crm.example/login/\n");
}

// With current_uri() empty, the address to retry must come from elsewhere than the webview. The
// test walks through a failure, a planned retry, a second failure with a doubled delay, and a
// success, which clears waiting_uri() and brings the delay back to 1 s.
TEST(PageRecovery, AnUnreachableServerIsRetriedUntilThePageLoads) {
    RecordingHost host;
    host.uri = "";
    PageRecovery page("main", "https://crm.example/login/", host);
    const std::string crm = "https://crm.example/login/";
    ::testing::internal::CaptureStderr();
    page.on_load_started();
    EXPECT_TRUE(page.on_load_failed(crm, LoadFailure::network, "Could not connect"));
    EXPECT_EQ(host.take(), (Calls{"unreachable " + crm, "timer 1000"}));
    EXPECT_EQ(page.waiting_uri(), crm);
    // Our page loads; the retry stays planned.
    page.on_load_started();
    page.on_load_finished();
    EXPECT_EQ(host.take(), Calls{});
    page.on_timer();
    EXPECT_EQ(host.take(), (Calls{"load " + crm}));
    page.on_load_started();
    EXPECT_TRUE(page.on_load_failed(crm, LoadFailure::network, "Could not connect"));
    EXPECT_EQ(host.take(), (Calls{"unreachable " + crm, "timer 2000"}));
    // Three load events follow a failure without the page being back: the end of the failed load,
    // and the start and end of the page that reports it. If one of them counted as success, the
    // retry would be lost and the next delay would be 1 s again.
    page.on_load_finished();  // the failed load's own end
    page.on_load_started();
    page.on_load_finished();  // the unreachable page
    EXPECT_EQ(host.take(), Calls{});

    // The network comes back, and the reload key, each try at once.
    page.on_network_back();
    EXPECT_EQ(host.take(), (Calls{"timer 0"}));
    EXPECT_TRUE(page.on_reload_requested());
    EXPECT_EQ(host.take(), (Calls{"timer 0"}));
    page.on_timer();
    EXPECT_EQ(host.take(), (Calls{"load " + crm}));

    // The CRM page loads: nothing waits, the schedule starts again at 1 s.
    page.on_load_started();
    page.on_load_finished();
    EXPECT_EQ(page.waiting_uri(), "");
    EXPECT_FALSE(page.on_reload_requested());
    page.on_network_back();
    EXPECT_EQ(host.take(), Calls{});
    page.on_load_started();
    EXPECT_TRUE(page.on_load_failed(crm, LoadFailure::network, "reset"));
    EXPECT_EQ(host.take(), (Calls{"unreachable " + crm, "timer 1000"}));
    ::testing::internal::GetCapturedStderr();
}

TEST(PageRecovery, FailuresThatAreNotTheNetworksAreLeftToTheWebview) {
    struct Case {
        const char* uri;
        LoadFailure failure;
    } cases[] = {
        {"https://crm.example/", LoadFailure::cancelled},
        {"https://crm.example/", LoadFailure::policy},
        {"https://crm.example/", LoadFailure::other},
        {"file:///tmp/x.pdf", LoadFailure::network},
        {"merivane://localhost/", LoadFailure::network},
    };
    // A new host and recovery per row keep one failure from leaking into the next. Refusing means
    // returning false with no call to the host and no address waited for.
    for (const auto& c : cases) {
        RecordingHost host;
        PageRecovery page("main", "https://crm.example/", host);
        page.on_load_started();
        EXPECT_FALSE(page.on_load_failed(c.uri, c.failure, "x")) << c.uri;
        EXPECT_EQ(host.take(), Calls{}) << c.uri;
        EXPECT_EQ(page.waiting_uri(), "") << c.uri;
    }
}

}  // namespace
}  // namespace merivane
