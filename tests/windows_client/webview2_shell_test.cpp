// The window shell of the Windows client with a stand-in webview in place of WebView2: real
// Win32 windows and message loop under wine (on a private Xvfb display), the portable webview
// customisation running against it, pop-ups opened as application windows.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/app.hpp"
#include "shell/customizer.hpp"
#include "shell/page_api.hpp"
#include "shell/page_dispatch.hpp"
#include "shell/recovery.hpp"
#include "shell/webview2/print_window.hpp"
#include "shell/webview2/webview2_events.hpp"
#include "shell/webview2/webview2_shell.hpp"
#include "shell/webview2/win_text.hpp"

namespace merivane::webview2 {
namespace {

using namespace std::chrono_literals;

// What the stand-in webviews were asked to do, shared with the test thread.
struct Journal {
    // Guards `lines`, which the UI thread appends to while the test thread searches or copies it.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;

    void add(std::string line) {
        {
            // The inner scope releases the mutex before the notify, so a woken waiter can take it
            // straight away.
            std::lock_guard lock(mutex);
            lines.push_back(std::move(line));
        }
        changed.notify_all();
    }
    // Waits up to 10 s for a line that `match` accepts.
    bool wait_for(const std::function<bool(const std::string&)>& match) {
        std::unique_lock lock(mutex);
        // The predicate rescans the whole journal from its first line, so a line written before
        // the call counts too. It follows that waiting for a repeat of an earlier line returns at
        // once; tests that care about repeats count lines in a snapshot instead. `match` runs with
        // the mutex held, so it must not call back into the journal.
        return changed.wait_for(lock, 10s, [&] {
            for (const auto& line : lines)
                if (match(line)) return true;
            return false;
        });
    }
    bool wait_for_line(const std::string& wanted) {
        return wait_for([&](const std::string& line) { return line == wanted; });
    }
    // Returns a copy, so the caller can search and count without holding the lock while webviews
    // go on writing.
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

// Plays one webview for the shell. Calls from the shell become journal lines prefixed with the
// window's title, and handlers the shell installs are kept in public members, so a test can raise
// an event by calling the member directly on the UI thread.
class StandInWebview final : public WebviewControl {
  public:
    StandInWebview(std::string name, Journal& journal) : m_name(std::move(name)), m_journal(journal) {}
    const std::string& name() const { return m_name; }
    void fit_to(HWND) override {}
    HRESULT navigate(const std::wstring& url) override {
        m_journal.add(m_name + " navigate " + narrow(url));
        return S_OK;
    }
    HRESULT navigate_to_string(const std::wstring& html) override {
        // Stored before the journal line is added: a test woken by "show page" then finds the
        // matching HTML here.
        shown = narrow(html);
        m_journal.add(m_name + " show page");
        return S_OK;
    }
    HRESULT reload() override {
        m_journal.add(m_name + " reload");
        return S_OK;
    }
    HRESULT source(std::string& uri) override {
        // Succeeds with an empty address. Tests that need a page address pass it in themselves, as
        // an argument of the navigation events or of the web message.
        uri.clear();
        return S_OK;
    }
    HRESULT move_focus() override {
        m_journal.add(m_name + " focus");
        return S_OK;
    }
    HRESULT notify_position_changed() override {
        m_journal.add(m_name + " moved");
        return S_OK;
    }
    HRESULT watch(WebviewEvents watched) override {
        // The handlers are in place before the line appears, so a test that has seen "events" can
        // raise them.
        events = std::move(watched);
        m_journal.add(m_name + " events");
        return S_OK;
    }
    HRESULT user_agent(std::string& user_agent) override {
        // The customisation test passes this same text to tagged_user_agent to work out the line
        // it expects, so the two strings must change together.
        user_agent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Edg/120.0";
        return S_OK;
    }
    HRESULT set_user_agent(const std::string& user_agent) override {
        m_journal.add(m_name + " user agent " + user_agent);
        return S_OK;
    }
    HRESULT on_context_menu(ContextMenuFilter filter) override {
        // The filter is dropped: only the fact and the moment of its installation can be tested
        // here.
        m_journal.add(m_name + " context menu");
        return S_OK;
    }
    HRESULT on_new_window(NewWindowHandler handler) override {
        new_window = std::move(handler);
        m_journal.add(m_name + " new window");
        return S_OK;
    }
    HRESULT on_accelerator_key(KeyFilter filter) override {
        key = std::move(filter);
        m_journal.add(m_name + " keys");
        return S_OK;
    }
    HRESULT on_permission(PermissionFilter filter) override {
        // Stored before the line is added, since the permission test calls this filter as soon as
        // it has seen "permissions".
        permission = std::move(filter);
        m_journal.add(m_name + " permissions");
        return S_OK;
    }
    HRESULT add_document_script(const std::wstring& script) override {
        // Adds no journal line. Scripts collect in the order they were added, and a test reads
        // them on the UI thread once the window has navigated.
        scripts.push_back(narrow(script));
        return S_OK;
    }
    HRESULT on_web_message(WebMessageHandler handler) override {
        // Adds no journal line either, so a test waits for the window's navigation before it calls
        // the handler.
        web_message = std::move(handler);
        return S_OK;
    }
    HRESULT post_web_message(const std::string& text) override {
        m_journal.add(m_name + " posted " + text);
        return S_OK;
    }
    void print(const PrintOptions&, std::function<void(PrintReport)>) override {}

    NewWindowHandler new_window;
    WebMessageHandler web_message;
    KeyFilter key;
    PermissionFilter permission;
    WebviewEvents events;
    std::string shown;
    std::vector<std::string> scripts;

  private:
    std::string m_name;
    // A reference, so the journal has to outlive the webviews that write to it.
    Journal& m_journal;
};

// Makes the shell on the calling thread (the UI thread) with a stand-in factory. Webviews are
// ready at once, or when the test says so (`hold`).
struct Fixture {
    // Declared first and therefore destroyed last of the fixture's members, after the fixture has
    // let go of its shell.
    Journal journal;
    // Guards `held`, which the factory fills and release_held empties.
    std::mutex held_mutex;
    std::vector<std::pair<HWND, WebviewReady>> held;
    // Set it before run(): the placeholder window made there goes through the same factory, and
    // its webview is then held as well.
    bool hold = false;
    // A failure code here makes the factory itself fail, without calling the completion. The other
    // way to fail, through the completion, is release_held with a failed result.
    HRESULT factory_result = S_OK;
    std::vector<std::pair<std::string, HRESULT>> failures;  // UI thread only
    // Set while the test plays WebView2 calling a completion handler (UI thread only), and
    // how many failures were reported from within one.
    bool in_completion = false;
    int failures_inside_completion = 0;
    std::shared_ptr<Webview2Shell> shell;
    // The stand-in webviews by window title, for raising their events (UI thread only).
    std::vector<StandInWebview*> webviews;

    explicit Fixture(PageCommandHandlers commands = {},
                     std::function<void(const std::string&, WebviewAdapter&)> customize = {}) {
        AppConfig config;
        config.crm_url = "https://crm.example/login/";
        // Only main is granted. The command test depends on it: updater:check sent from the same
        // address is answered in main and refused in the window other.
        config.main_window_grant.windows = {"main"};
        config.main_window_grant.local_only = false;
        auto made = Webview2Shell::create(
            GetModuleHandleW(nullptr), nullptr, config,
            [this](HWND window, WebviewReady ready) -> HRESULT {
                // Returns with `ready` uncalled, so the shell learns of this failure from the
                // return value alone.
                if (FAILED(factory_result)) return factory_result;
                std::lock_guard lock(held_mutex);
                if (hold) {
                    held.emplace_back(window, std::move(ready));
                } else {
                    // The completion runs inside the factory call here, so the shell must cope
                    // with a webview that is ready before the factory has returned.
                    ready(S_OK, make_webview(window));
                }
                return S_OK;
            },
            [this](const std::string& label, HRESULT result) {
                failures.emplace_back(label, result);
                // The flag is set only while release_held is calling a completion, so this counts
                // reports made from inside one.
                if (in_completion) ++failures_inside_completion;
            });
        if (!made) throw std::runtime_error(made.error().text);
        (*made)->set_handlers(
            {.commands = commands, .on_setup = nullptr, .customize = std::move(customize)});
        // The handlers were set before any window exists, so they apply from the first one, the
        // placeholder included.
        shell = *made;
    }

    // Names the webview after the window's title, not its label. The window() helper makes the two
    // equal, but a pop-up opened by a page is found as "Merivane" and a print window under the
    // empty name.
    std::unique_ptr<WebviewControl> make_webview(HWND window) {
        // Starts zeroed, so a window without a title, or one already destroyed when its webview
        // completes, gives an empty name.
        wchar_t title[256] = {};
        GetWindowTextW(window, title, 256);
        auto webview = std::make_unique<StandInWebview>(narrow(title), journal);
        webviews.push_back(webview.get());
        return webview;
    }

    // Completes every held webview, as WebView2's completion handler does on the UI thread:
    // ready, or failed with `result`.
    void release_held(HRESULT result = S_OK) {
        // Only queues the work and returns without waiting for it, which is why `result` is
        // captured by value. A test that needs the outcome waits for a journal line or reads it
        // after run() has returned.
        ASSERT_TRUE(shell->run_on_ui([this, result] {
            std::vector<std::pair<HWND, WebviewReady>> ready;
            {
                std::lock_guard lock(held_mutex);
                // Taken out under the lock and completed without it: a completion that leads to
                // another window reaches the factory, which locks the same mutex.
                ready.swap(held);
            }
            for (auto& [window, done] : ready) {
                in_completion = true;
                done(result, SUCCEEDED(result) ? make_webview(window) : nullptr);
                in_completion = false;
            }
        }));
    }

    // Runs `test` on a thread of its own while the UI thread runs the loop; the loop ends when
    // the last window closes (the test closes them).
    void run(const std::function<void()>& test) {
        // The driver starts before the loop does. Once the test returns, all windows are closed,
        // which ends the loop and lets run() go on to the join.
        std::thread driver([&] {
            test();
            shell->close_all_windows();
        });
        // The loop needs a window to end with: the test's first window, or this placeholder.
        WindowOptions keeper;
        // The placeholder shares the journal, the hold switch and the failure list with the test's
        // windows. With a failing factory, for example, "keeper" is reported ahead of "main", and
        // the expected lists contain it.
        keeper.label = "keeper";
        keeper.title = "keeper";
        keeper.url = "about:blank";
        keeper.visible = false;
        ASSERT_TRUE(shell->create_window(keeper));
        shell->run();
        // After the join the driver is finished, so what the test wrote into its own variables can
        // be read without a lock.
        driver.join();
    }

    // The newest stand-in webview of the window with this title. UI thread.
    StandInWebview* webview(const std::string& title) {
        // Newest first, because a webview made again after the browser process exited has the same
        // title as the one it replaces, and events must go to the replacement.
        for (auto it = webviews.rbegin(); it != webviews.rend(); ++it)
            if ((*it)->name() == title) return *it;
        return nullptr;
    }

    // Runs `raise` on the UI thread with the window's newest webview, and waits for it.
    void on_ui(const std::string& title, const std::function<void(StandInWebview&)>& raise) {
        std::promise<void> done;
        // Capturing by reference works because the function does not return until the promise is
        // set.
        shell->run_on_ui([&] {
            if (StandInWebview* w = webview(title)) raise(*w);
            // Set even if no webview has this title, so the caller is not left waiting. `raise` is
            // then skipped silently, which is why tests first wait for a journal line from the
            // window.
            done.set_value();
        });
        done.get_future().wait();
    }
};

WindowOptions window(const std::string& label, const std::string& url) {
    WindowOptions options;
    options.label = label;
    // Title and label are the same, so journal lines, on_ui and FindWindowW can all use the label.
    options.title = label;
    options.url = url;
    options.width = 400;
    options.height = 300;
    options.min_width = 200;
    options.min_height = 100;
    return options;
}

TEST(Webview2Shell, WindowsMadeFromOtherThreadsExistWhenTheCallReturns) {
    Fixture f;
    // Filled while the loop runs and checked after run() has joined the driver, so a failed step
    // does not stop the windows from being closed.
    std::vector<std::string> failures;
    f.run([&] {
        auto made = f.shell->create_window(window("main", "https://crm.example/login"));
        if (!made) failures.push_back(made.error().text);
        // Asked at once, with no waiting: create_window on another thread must not return before
        // the window exists.
        if (!f.shell->has_window("main")) failures.push_back("main missing after create_window");
        auto again = f.shell->create_window(window("main", "https://crm.example/other"));
        // The order matters: error() may be read only once `again` is known to hold no value.
        if (again || again.error().text != "a window labelled main already exists")
            failures.push_back("a second window main was not refused");
        if (!f.journal.wait_for_line("main navigate https://crm.example/login"))
            failures.push_back("main was not navigated");
    });
    EXPECT_EQ(failures, std::vector<std::string>{});
    // run() closed the window, so its label must be gone from the shell as well.
    EXPECT_FALSE(f.shell->has_window("main"));
}

TEST(Webview2Shell, StepsWaitForTheWebviewAndRunInOrder) {
    Fixture f;
    // Holding the webview back keeps the window in the state where steps have to be queued.
    f.hold = true;
    std::vector<std::string> order;  // UI thread only
    std::vector<std::string> failures;
    f.run([&] {
        if (!f.shell->create_window(window("main", "https://crm.example/")))
            failures.push_back("create_window failed");
        for (std::string step : {"first", "second"}) {
            // `step` is copied because the queued step runs long after this loop iteration has
            // ended; `order` outlives the run and is taken by reference.
            if (!f.shell->run_on_webview("main", [&order, step](WebviewAdapter&) {
                    order.push_back(step);
                }))
                failures.push_back("run_on_webview failed");
        }
        // Nothing ran yet: the webview is still being made.
        std::promise<std::size_t> seen;
        // The size is read on the UI thread, where steps run. Zero there means that the two steps
        // are pending behind the held webview.
        f.shell->run_on_ui([&] { seen.set_value(order.size()); });
        if (seen.get_future().get() != 0) failures.push_back("a step ran before the webview");
        f.release_held();
        if (!f.journal.wait_for_line("main navigate https://crm.example/"))
            failures.push_back("main was not navigated");
        std::promise<void> after;
        // This step meets a webview that is already there, the other path through run_on_webview.
        // It must still land behind the two queued ones.
        f.shell->run_on_webview("main", [&](WebviewAdapter&) {
            order.push_back("third");
            after.set_value();
        });
        // Without this wait the driver could close the windows before the third step has run.
        after.get_future().wait();
    });
    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
}

TEST(Webview2Shell, StepsForClosedOrUnknownWindowsDoNotRun) {
    Fixture f;
    f.hold = true;
    bool ran = false;
    std::string unknown_error;
    f.run([&] {
        f.shell->create_window(window("popup", "https://crm.example/p"));
        f.shell->run_on_webview("popup", [&](WebviewAdapter&) { ran = true; });
        // The window closes while its webview is still being made.
        std::promise<void> closed;
        f.shell->run_on_ui([&] {
            // Win32 lets only the thread that created a window destroy it, hence the trip to the
            // UI thread.
            DestroyWindow(FindWindowW(nullptr, L"popup"));
            closed.set_value();
        });
        // The window has to be gone before the held completion is released; the other order would
        // test an ordinary start.
        closed.get_future().wait();
        // Completes a webview whose window no longer exists. The step queued for it must be
        // dropped, not run.
        f.release_held();
        // Here the label is already unknown, so the call itself fails with an error, whereas the
        // first step was accepted and then dropped.
        auto unknown = f.shell->run_on_webview("popup", [&](WebviewAdapter&) { ran = true; });
        if (!unknown) unknown_error = unknown.error().text;
    });
    EXPECT_FALSE(ran);
    EXPECT_EQ(unknown_error, "no window labelled popup");
}

TEST(Webview2Shell, AFailedWebviewIsReportedAndItsStepsDropped) {
    Fixture f;
    // Must be set before run(), because the placeholder's webview is expected to fail too.
    f.factory_result = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    bool ran = false;
    f.run([&] {
        f.shell->create_window(window("main", "https://crm.example/"));
        f.shell->run_on_webview("main", [&](WebviewAdapter&) { ran = true; });
        // A marker through the UI queue: the driver goes on once the UI thread has reached it.
        std::promise<void> flushed;
        f.shell->run_on_ui([&] { flushed.set_value(); });
        flushed.get_future().wait();
    });
    EXPECT_FALSE(ran);
    // Every window's webview failed, the test's placeholder window's too.
    const std::vector<std::pair<std::string, HRESULT>> expected{
        {"keeper", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
        {"main", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)}};
    // Comparing the full list also shows that each window is reported once.
    EXPECT_EQ(f.failures, expected);
}

// The client shows a message box for a failed main window: its loop must run after WebView2's
// completion has returned, never inside it.
TEST(Webview2Shell, AFailedWebviewIsReportedAfterTheCompletionReturned) {
    Fixture f;
    f.hold = true;
    f.run([&] {
        f.shell->create_window(window("main", "https://crm.example/"));
        // The failure arrives through the completion this time, with `in_completion` set around
        // the call.
        f.release_held(E_FAIL);
        std::promise<void> flushed;
        f.shell->run_on_ui([&] { flushed.set_value(); });
        flushed.get_future().wait();
    });
    const std::vector<std::pair<std::string, HRESULT>> expected{{"keeper", E_FAIL},
                                                                {"main", E_FAIL}};
    EXPECT_EQ(f.failures, expected);
    // Zero means something only together with the comparison above, which shows that both failures
    // were reported at all.
    EXPECT_EQ(f.failures_inside_completion, 0);
}

// Pages reach the local network and this computer only from the CRM's origin and the own
// origin, in every window: the main window, a pop-up and a print window alike. Other kinds
// stay WebView2's.
TEST(Webview2Shell, LocalNetworkRequestsAreAnsweredByOriginInEveryWindow) {
    constexpr auto allow = PermissionAnswer::allow;
    constexpr auto deny = PermissionAnswer::deny;
    // The answer that leaves the decision to WebView2.
    constexpr auto runtime = PermissionAnswer::runtime_default;
    struct Case {
        const char* uri;
        std::int32_t kind;
        PermissionAnswer answer;
    };
    const Case cases[] = {
        {"https://crm.example/app/orders?id=7", kPermissionKindLoopbackNetwork, allow},
        {"https://CRM.example:443/", kPermissionKindLocalNetwork, allow},
        {"merivane://localhost/index.html", kPermissionKindLoopbackNetwork, allow},
        {"merivane://localhost", kPermissionKindLocalNetwork, allow},
        {"https://evil.example/", kPermissionKindLoopbackNetwork, deny},
        {"https://evil.example/", kPermissionKindLocalNetwork, deny},
        {"http://crm.example/", kPermissionKindLoopbackNetwork, deny},
        {"https://crm.example:8443/", kPermissionKindLocalNetwork, deny},
        {"https://crm.example.evil.example/", kPermissionKindLoopbackNetwork, deny},
        {"https://crm.example@evil.example/", kPermissionKindLoopbackNetwork, deny},
        {"merivane://localhost.evil/", kPermissionKindLoopbackNetwork, deny},
        {"about:blank", kPermissionKindLoopbackNetwork, deny},
        {"file:///C:/t/job.pdf", kPermissionKindLocalNetwork, deny},
        {"", kPermissionKindLoopbackNetwork, deny},
        {"https://evil.example/", 2, runtime},   // CAMERA
        {"https://crm.example/", 1, runtime},    // MICROPHONE
        {"https://evil.example/", 13, runtime},  // PERSISTENT_STORAGE
        {"https://evil.example/", 0, runtime},   // UNKNOWN_PERMISSION
    };
    Fixture f;
    std::vector<std::string> failures;
    f.run([&] {
        f.shell->create_window(window("main", "https://crm.example/login/"));
        f.shell->create_window(window("popup", "https://crm.example/report"));
        // This window has no title, so its webview is the one with the empty name in the loop
        // below and its journal line is " permissions".
        f.shell->create_window(print_window_options("__tav_print_silent_1_1"));
        for (std::string name : {"main", "popup", ""}) {
            if (!f.journal.wait_for_line(name + " permissions")) {
                failures.push_back("window '" + name + "' answers no permission requests");
                // Without the line no filter is installed, and calling an empty std::function
                // would throw on the UI thread.
                continue;
            }
            f.on_ui(name, [&](StandInWebview& w) {
                for (const Case& c : cases) {
                    if (w.permission(c.uri, c.kind) != c.answer)
                        failures.push_back("window '" + name + "': " + c.uri + " kind " +
                                           std::to_string(c.kind));
                }
            });
        }
    });
    EXPECT_EQ(failures, std::vector<std::string>{});
}

TEST(Webview2Shell, AfterTheLoopEndsNothingQueuesAndNobodyWaits) {
    Fixture f;
    // The test body is empty, so only the placeholder opens and closes; the loop has ended when
    // this returns.
    f.run([] {});
    EXPECT_FALSE(f.shell->run_on_ui([] {}));
    // Starts with a different error text, so the final comparison can only pass if create_window
    // assigned its own.
    Result<void> late = fail("not run");
    // Called from another thread, where create_window normally depends on the UI thread to make
    // the window. If it waited for the ended loop, the join would hang.
    std::thread([&] { late = f.shell->create_window(window("late", "about:blank")); }).join();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text, "the event loop has ended");
}

TEST(Webview2Shell, TheCustomisationRunsOnTheMainWindowAndItsPopUps) {
    // Still empty when the fixture is built, because App needs the fixture's shell. The
    // customisation captures it by reference and first runs inside run(), after it has been
    // filled.
    std::shared_ptr<App> app;
    Fixture f({}, [&app](const std::string& label, WebviewAdapter& webview) {
        customize_webview(webview, app, label);
    });
    AppConfig config;
    config.version = "1.8.6";
    app = std::make_shared<App>(config, f.shell);
    std::vector<std::string> failures;
    f.run([&] {
        f.shell->create_window(window("main", "https://crm.example/"));
        if (!f.journal.wait_for_line("main keys")) failures.push_back("main not customised");
        // The page opens a link in a new window, then asks for one without an address.
        f.on_ui("main", [&](StandInWebview& w) {
            if (!w.new_window) return failures.push_back("main has no new-window handler");
            // A request without an address must open nothing; the counts after the run check that.
            w.new_window("");
            w.new_window("https://crm.example/report?id=7");
        });
        // The pop-up's window is titled Merivane, so its journal lines start with that.
        if (!f.journal.wait_for_line("Merivane navigate https://crm.example/report?id=7"))
            failures.push_back("the pop-up was not opened as a window");
        if (!f.journal.wait_for_line("Merivane keys")) failures.push_back("pop-up not customised");
    });
    EXPECT_EQ(failures, std::vector<std::string>{});
    auto lines = f.journal.snapshot();
    // The expected text comes from the client's own functions, so this checks that the tag reaches
    // the webview, not how the tag is written.
    const auto tagged = tagged_user_agent("Mozilla/5.0 (Windows NT 10.0; Win64; x64) Edg/120.0",
                                          user_agent_tag("1.8.6"));
    ASSERT_TRUE(tagged);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "main user agent " + *tagged), lines.end());
    // Navigating to an empty address would leave a line that ends right after " navigate ".
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.ends_with(" navigate "); }),
              0);
    // Two requests were raised, and exactly one may have become a window.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("Merivane navigate"); }),
              1);
    // Each window is adapted before its first navigation: the first request carries the tag.
    for (std::string name : {"main", "Merivane"}) {
        // Finds the first line that starts this way. A prefix is enough, since the user agent and
        // navigate lines go on with a value.
        auto at = [&](const std::string& what) {
            return std::find_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.starts_with(name + " " + what); });
        };
        // Needed before the comparisons: with no navigation at all, at("navigate") would be the
        // end, and each step found would count as earlier.
        ASSERT_NE(at("navigate"), lines.end()) << name;
        // A step that is missing gives the end iterator, which is not less than the navigation's
        // position, so it fails as well.
        for (std::string step : {"user agent", "context menu", "new window", "keys", "events"})
            EXPECT_LT(at(step), at("navigate")) << name << ": " << step;
    }
}

// A page that cannot be shown: the crash back-off, the unreachable page with its retries, the
// browser process made again. The decisions are the shell core's; here they reach WebView2.
TEST(Webview2Shell, CrashesAndUnreachableServersAreRecoveredFrom) {
    Fixture f;
    const std::string crm = "https://crm.example/login";
    std::vector<std::string> failures;
    auto expect = [&](const std::string& line) {
        if (!f.journal.wait_for_line(line)) failures.push_back("no line: " + line);
    };
    // Needed beside `expect`, which an earlier identical line already satisfies: a repeated
    // navigation shows only in the number of lines.
    auto count = [&](const std::string& line) {
        auto lines = f.journal.snapshot();
        return std::count(lines.begin(), lines.end(), line);
    };
    ::testing::internal::CaptureStderr();
    f.run([&] {
        f.shell->create_window(window("main", crm));
        expect("main navigate " + crm);
        // The server cannot be reached: the local page, then the address again after 1 s.
        f.on_ui("main", [&](StandInWebview& w) {
            // The last argument is the navigation's id, which ties a completion to its start. Each
            // navigation played in this test gets a new one.
            w.events.navigation_starting(crm, 1);
            w.events.navigation_completed(false, 12, 1);  // CANNOT_CONNECT
        });
        expect("main show page");
        f.on_ui("main", [&](StandInWebview& w) {
            if (w.shown != unreachable_page(crm)) failures.push_back("not the unreachable page");
            // The local page loads as a navigation of its own and succeeds. That success must not
            // pass for the server being back, or the retry checked next would not come.
            w.events.navigation_starting("data:text/html,", 2);
            w.events.navigation_completed(true, 0, 2);
        });
        std::this_thread::sleep_for(1500ms);
        // Two lines: the window's first navigation and the one retry, due after 1 s and so inside
        // the 1.5 s slept.
        if (count("main navigate " + crm) != 2) failures.push_back("not retried after 1 s");
        // F5 on the local page asks for the server at once, not for the local page.
        f.on_ui("main", [&](StandInWebview& w) {
            w.events.navigation_starting(crm, 3);
            w.events.navigation_completed(false, 13, 3);  // HOST_NAME_NOT_RESOLVED
            w.events.navigation_starting("data:text/html,", 4);
            w.events.navigation_completed(true, 0, 4);
            KeyEvent f5;
            f5.named = NamedKey::f5;
            // Looked at only if a key filter is installed, as an empty std::function cannot be
            // called. Consuming the key keeps WebView2 from reloading the local page itself.
            if (w.key && w.key(f5) != KeyAction::consume) failures.push_back("F5 not taken");
        });
        // The CRM page loads: nothing is retried any more.
        f.on_ui("main", [&](StandInWebview& w) {
            w.events.navigation_starting(crm, 5);
            w.events.navigation_completed(true, 0, 5);
        });
        // The renderer crashes: the page is loaded again at once.
        const auto before = count("main navigate " + crm);
        f.on_ui("main", [&](StandInWebview& w) { w.events.process_failed(1); });
        expect("main navigate " + crm);
        std::this_thread::sleep_for(300ms);
        // The wait above is already satisfied by older lines, so this count decides: one more
        // navigation than before the crash, neither none nor two.
        if (count("main navigate " + crm) != before + 1) failures.push_back("crash not reloaded once");
        // The browser process exits: a new webview is made and opens the page it showed.
        const auto webviews_before = f.webviews.size();
        f.on_ui("main", [&](StandInWebview& w) { w.events.process_failed(0); });
        std::this_thread::sleep_for(300ms);
        // The list of webviews belongs to the UI thread, so its size is compared there.
        f.on_ui("main", [&](StandInWebview&) {
            if (f.webviews.size() != webviews_before + 1) failures.push_back("webview not remade");
        });
        // The new webview has the same title, so its navigation counts under the same line: one
        // for the crash, one for the remade webview.
        if (count("main navigate " + crm) != before + 2) failures.push_back("remade webview idle");
        // Other processes are WebView2's own business.
        f.on_ui("main", [&](StandInWebview& w) { w.events.process_failed(6); });
    });
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(failures, std::vector<std::string>{});
    // Status 12 from the first failure has to appear by its name, CANNOT_CONNECT, together with
    // the 1 s delay before the retry.
    EXPECT_NE(log.find("[taviro] 窗口 main 无法连接 " + crm + ": CANNOT_CONNECT，1 秒后重试"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[taviro] 窗口 main 的页面进程已退出，重新加载页面: " + crm), std::string::npos)
        << log;
}

TEST(Webview2Shell, PopUpsCloseWhenTheirPageAsksTheMainWindowNever) {
    Fixture f;
    // Both flags start at the opposite of what is expected, so a run that did not reach the reads
    // would fail.
    bool main_left = false;
    bool popup_left = true;
    f.run([&] {
        f.shell->create_window(window("main", "https://crm.example/"));
        f.shell->create_window(window("__tav_link_1_2", "https://crm.example/p"));
        // Once the pop-up has navigated, its webview exists and the request below has something to
        // reach.
        f.journal.wait_for_line("__tav_link_1_2 navigate https://crm.example/p");
        for (std::string title : {"main", "__tav_link_1_2"})
            f.on_ui(title, [](StandInWebview& w) {
                // Raised alike in both windows; the shell has to tell them apart. A window without
                // a handler for it is passed over.
                if (w.events.close_requested) w.events.close_requested();
            });
        f.on_ui("main", [](StandInWebview&) {});  // the close runs after the event
        main_left = f.shell->has_window("main");
        popup_left = f.shell->has_window("__tav_link_1_2");
    });
    EXPECT_TRUE(main_left);
    EXPECT_FALSE(popup_left);
}

TEST(Webview2Shell, ThePageHasTheKeyboardAndFollowsTheWindow) {
    Fixture f;
    std::vector<std::string> failures;
    f.run([&] {
        f.shell->create_window(window("main", "https://crm.example/"));
        if (!f.journal.wait_for_line("main focus")) failures.push_back("no focus when made");
        f.on_ui("main", [](StandInWebview&) {
            // SWP_NOSIZE makes Win32 ignore the two zeros, so this is a move without a resize, and
            // the page must be told of it all the same.
            SetWindowPos(FindWindowW(nullptr, L"main"), nullptr, 40, 50, 0, 0,
                         SWP_NOSIZE | SWP_NOZORDER);
        });
        if (!f.journal.wait_for_line("main moved")) failures.push_back("move not told");
    });
    EXPECT_EQ(failures, std::vector<std::string>{});
}

TEST(Webview2Shell, PagesCallCommandsAndGetTheirAnswerByTheirId) {
    PageCommandHandlers commands;
    // Answers from another thread, as the printer list does.
    commands.page_command = [](const PageCall& call, const PageReply& reply) {
        // Returning false says the command is not known here, which is how "nope" comes to be
        // answered with "command nope not found".
        if (call.command != "get_printers") return false;
        // The reply is copied into the thread, because the handler returns before the answer is
        // given.
        std::thread([reply] { reply.resolve(R"(["Office"])"); }).detach();
        return true;
    };
    commands.plugin_command = [](const PageCall& call, const PageReply& reply) {
        // resolve takes JSON text, so the quotes belong to the value: for main it is "checked in
        // main", quotes included.
        reply.resolve(R"("checked in )" + call.window_label + R"(")");
        return true;
    };
    Fixture f(commands);
    std::vector<std::string> failures;
    f.run([&] {
        f.shell->create_window(window("main", "https://crm.example/"));
        f.shell->create_window(window("other", "https://crm.example/"));
        if (!f.journal.wait_for_line("other navigate https://crm.example/"))
            failures.push_back("windows not ready");
        std::promise<void> posted;
        f.shell->run_on_ui([&] {
            StandInWebview* main = f.webview("main");
            StandInWebview* other = f.webview("other");
            const std::string source = "https://crm.example/print";
            // The first three messages have a numeric id and must be answered under it. The last
            // three have no id, an id that is a string, and no JSON at all, so there is nothing to
            // address an answer to.
            for (const char* message : {
                     R"({"id":1,"command":"get_printers","args":null})",
                     R"({"id":2,"command":"updater:check"})",
                     R"({"id":3,"command":"nope","args":{}})",
                     R"({"command":"get_printers"})",        // no id: nobody to answer
                     R"({"id":"4","command":"get_printers"})",  // not a number
                     "not json"}) {
                main->web_message(message, source);
            }
            // The same command and address as id 2, but from a window outside the grant, so it
            // must be refused.
            other->web_message(R"({"id":5,"command":"updater:check"})", source);
            posted.set_value();
        });
        posted.get_future().wait();
        // The lines may arrive in any order, since get_printers is answered from its own thread;
        // each wait searches the whole journal.
        for (const char* line : {
                 R"(main posted {"id":1,"answer":{"ok":true,"value":["Office"]}})",
                 R"(main posted {"id":2,"answer":{"ok":true,"value":"checked in main"}})",
                 R"(main posted {"id":3,"answer":{"ok":false,"error":"command nope not found"}})",
                 R"(other posted {"id":5,"answer":{"ok":false,"error":"updater:check not allowed on this page"}})"}) {
            if (!f.journal.wait_for_line(line)) failures.push_back(std::string("missing: ") + line);
        }
    });
    EXPECT_EQ(failures, std::vector<std::string>{});
    auto lines = f.journal.snapshot();
    // Four answers for seven messages: the three without a usable id must have produced no post.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find(" posted ") != std::string::npos; }),
              4);
}

TEST(Webview2Shell, EveryPageGetsThePageApiObject) {
    Fixture f;
    std::vector<std::string> scripts;
    f.run([&] {
        f.shell->create_window(window("main", "https://crm.example/"));
        f.journal.wait_for_line("main navigate https://crm.example/");
        std::promise<void> read;
        f.shell->run_on_ui([&] {
            // Copied on the UI thread while the window is open, for checking after the run.
            scripts = f.webview("main")->scripts;
            read.set_value();
        });
        read.get_future().wait();
    });
    // Asserted rather than expected, because the lines below index the first element.
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0], page_api_script(PageChannel::web_messages));
    // Checks the text itself as well, so the script is known to look for WebView2's message object
    // and not merely to equal what the same function returns.
    EXPECT_NE(scripts[0].find("window.chrome && window.chrome.webview"), std::string::npos);
    EXPECT_NE(scripts[0].find(page_api_extensions_script()), std::string::npos);
}

}  // namespace
}  // namespace merivane::webview2
