// The print window of the Windows client with a stand-in webview in place of WebView2: the
// hidden window, the address it opens, the report that reaches the job, and the window closed
// on every way out. Runs under wine on a private Xvfb display.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "shell/webview2/print_settings.hpp"
#include "shell/webview2/print_window.hpp"
#include "shell/webview2/win_text.hpp"

namespace merivane::webview2 {
namespace {

using namespace std::chrono_literals;

// What the print webview does when asked to print.
enum class Behaviour { succeed, printer_unavailable, never_report, report_late };

struct Seen {
    std::mutex mutex;
    std::vector<std::string> navigations;
    std::vector<PrintOptions> prints;
    // The window's state while it printed: hidden, a tool window, one pixel of client area.
    bool hidden = false;
    bool tool_window = false;
    RECT client{};
    std::wstring title = L"?";
    // Whether the document had loaded when the print began, and how long before.
    bool loaded_when_printed = false;
    std::chrono::steady_clock::duration since_load{};
};

// Runs `step` on the UI thread after `delay`, from its message loop, as WebView2 raises its
// events and completions. UI thread only.
void later(std::chrono::milliseconds delay, std::function<void()> step) {
    static std::map<UINT_PTR, std::function<void()>> steps;
    const UINT_PTR timer = SetTimer(
        nullptr, 0, static_cast<UINT>(delay.count()),
        [](HWND, UINT, UINT_PTR id, DWORD) {
            KillTimer(nullptr, id);
            auto found = steps.find(id);
            if (found == steps.end()) return;
            auto run = std::move(found->second);
            steps.erase(found);
            run();
        });
    steps[timer] = std::move(step);
}

// How the stand-in webview loads the document: the navigation's own answer, then its end
// after `delay` (WebView2's COREWEBVIEW2_WEB_ERROR_STATUS, 0 with success).
struct Loading {
    HRESULT navigation = S_OK;
    std::int32_t failure = 0;  // 0: the load succeeds
    std::chrono::milliseconds delay{10};
};

class PrintWebview final : public WebviewControl {
  public:
    PrintWebview(HWND window, Behaviour behaviour, Loading loading, Seen& seen)
        : m_window(window), m_behaviour(behaviour), m_loading(loading), m_seen(seen) {}
    void fit_to(HWND) override {}
    HRESULT navigate(const std::wstring& wide_url) override {
        const std::string url = narrow(wide_url);
        {
            std::lock_guard lock(m_seen.mutex);
            m_seen.navigations.push_back(url);
        }
        const bool document = url != "about:blank";
        if (document && FAILED(m_loading.navigation)) return m_loading.navigation;
        // A newer navigation cancels the one under way (OPERATION_CANCELED).
        if (m_pending != 0) {
            later(0ms, [this, old = m_pending] { m_events.navigation_completed(false, 14, old); });
        }
        const std::uint64_t id = ++m_navigations;
        m_pending = id;
        later(0ms, [this, url, id] {
            if (m_pending == id) m_events.navigation_starting(url, id);
        });
        const bool success = !document || m_loading.failure == 0;
        later(document ? m_loading.delay : 0ms, [this, id, success] {
            if (m_pending != id) return;
            m_pending = 0;
            m_loaded = success;
            m_loaded_at = std::chrono::steady_clock::now();
            m_events.navigation_completed(success, success ? 0 : m_loading.failure, id);
        });
        return S_OK;
    }
    HRESULT navigate_to_string(const std::wstring&) override { return S_OK; }
    HRESULT reload() override { return S_OK; }
    HRESULT source(std::string& uri) override {
        uri.clear();
        return S_OK;
    }
    HRESULT move_focus() override { return S_OK; }
    HRESULT notify_position_changed() override { return S_OK; }
    HRESULT watch(WebviewEvents events) override {
        m_events = std::move(events);
        return S_OK;
    }
    HRESULT user_agent(std::string&) override { return E_NOTIMPL; }
    HRESULT set_user_agent(const std::string&) override { return E_NOTIMPL; }
    HRESULT on_context_menu(ContextMenuFilter) override { return E_NOTIMPL; }
    HRESULT on_new_window(NewWindowHandler) override { return E_NOTIMPL; }
    HRESULT on_accelerator_key(KeyFilter) override { return E_NOTIMPL; }
    HRESULT on_permission(PermissionFilter) override { return S_OK; }
    HRESULT add_document_script(const std::wstring&) override { return S_OK; }
    HRESULT on_web_message(WebMessageHandler) override { return S_OK; }
    HRESULT post_web_message(const std::string&) override { return S_OK; }
    void print(const PrintOptions& options, std::function<void(PrintReport)> done) override {
        {
            std::lock_guard lock(m_seen.mutex);
            m_seen.prints.push_back(options);
            m_seen.hidden = !IsWindowVisible(m_window);
            m_seen.tool_window = (GetWindowLongW(m_window, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) != 0;
            GetClientRect(m_window, &m_seen.client);
            wchar_t title[64] = {};
            GetWindowTextW(m_window, title, 64);
            m_seen.title = title;
            m_seen.loaded_when_printed = m_loaded && m_pending == 0;
            m_seen.since_load = std::chrono::steady_clock::now() - m_loaded_at;
        }
        switch (m_behaviour) {
            case Behaviour::succeed:
                done(print_completion_report(S_OK, 0));
                break;
            case Behaviour::printer_unavailable:
                done(print_completion_report(S_OK, 1));
                break;
            case Behaviour::never_report:
                m_kept = std::move(done);  // held until the webview goes with its window
                break;
            case Behaviour::report_late:
                later(300ms, [done] { done(print_completion_report(S_OK, 0)); });
                break;
        }
    }

  private:
    HWND m_window;
    Behaviour m_behaviour;
    Loading m_loading;
    Seen& m_seen;
    WebviewEvents m_events;
    std::uint64_t m_navigations = 0;
    std::uint64_t m_pending = 0;
    bool m_loaded = false;
    std::chrono::steady_clock::time_point m_loaded_at{};
    std::function<void(PrintReport)> m_kept;
};

struct Case {
    const char* name;
    std::string path;
    Behaviour behaviour;
    Loading loading;
    HRESULT webview;  // what making the webview answers
    std::chrono::milliseconds webview_delay;  // how long making it takes
    // The display form of the report the job receives, "succeeded: 打印成功", or
    // "(disconnected)" when every sender went without a report.
    std::string report;
    std::string address;  // the address opened after about:blank, "" when none
    bool printed;
};

std::string received(OutcomeReceiver& receiver) {
    auto waited = receiver.wait_for(5s);
    if (std::holds_alternative<OutcomeReceiver::TimedOut>(waited)) return "(timed out)";
    if (std::holds_alternative<OutcomeReceiver::Disconnected>(waited)) return "(disconnected)";
    const auto& report = std::get<PrintReport>(waited);
    if (const auto* outcome = std::get_if<PrintOutcome>(&report))
        return outcome->status + ": " + outcome->message;
    return std::get<PrintError>(report).text;
}

// Timings: the document is shown 50 ms after its load, the print has 500 ms from its
// hand-over to report.
TEST(PrintWindow, EachWayOutReportsOnceAndClosesTheWindow) {
    const Loading loads{};
    const Case cases[] = {
        // A user name with a blank and Chinese letters, a "#" in the name: the address still
        // names the file.
        {"printed", "C:\\Users\\张 三\\Temp\\taviroprint\\#1.pdf", Behaviour::succeed, loads,
         S_OK, 0ms, "succeeded: 打印成功",
         "file:///C:/Users/%E5%BC%A0%20%E4%B8%89/Temp/taviroprint/%231.pdf", true},
        {"printer unavailable", "C:\\t\\job.pdf", Behaviour::printer_unavailable, loads, S_OK, 0ms,
         "指定打印机不可用、离线或处于错误状态", "file:///C:/t/job.pdf", true},
        {"navigation refused", "C:\\t\\job.pdf", Behaviour::succeed,
         Loading{.navigation = E_ACCESSDENIED}, S_OK, 0ms,
         "导航失败: " + com_error_text(E_ACCESSDENIED), "file:///C:/t/job.pdf", false},
        {"no webview", "C:\\t\\job.pdf", Behaviour::succeed, loads,
         HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), 0ms, "导航失败: the window", "", false},
        // WebView2 would show its error page: that is never printed.
        {"document does not load", "C:\\t\\job.pdf", Behaviour::succeed,
         Loading{.failure = 12}, S_OK, 0ms, "PDF 加载失败: WebErrorStatus CANNOT_CONNECT",
         "file:///C:/t/job.pdf", false},
        // A large document loads for longer than the settle time: the print waits for it.
        {"document loads slowly", "C:\\t\\big.pdf", Behaviour::succeed,
         Loading{.delay = 700ms}, S_OK, 0ms, "succeeded: 打印成功", "file:///C:/t/big.pdf", true},
        // The window's webview takes long to make and the print reports 300 ms after its
        // hand-over: more than the limit after the start, within it after the hand-over.
        {"late webview, print in time", "C:\\t\\job.pdf", Behaviour::report_late, loads, S_OK,
         400ms, "succeeded: 打印成功", "file:///C:/t/job.pdf", true},
        {"never reports", "C:\\t\\job.pdf", Behaviour::never_report, loads, S_OK, 0ms,
         "打印超时 (500ms)", "file:///C:/t/job.pdf", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        auto shell = Webview2Shell::create(
            GetModuleHandleW(nullptr), nullptr, AppConfig{},
            [&](HWND window, WebviewReady ready) -> HRESULT {
                if (FAILED(c.webview)) return c.webview;
                later(c.webview_delay, [&, window, ready] {
                    ready(S_OK, std::make_unique<PrintWebview>(window, c.behaviour, c.loading, seen));
                });
                return S_OK;
            },
            nullptr);
        ASSERT_TRUE(shell);
        auto [sender, receiver] = make_outcome_channel();
        PrintOptions options;
        options.printer = "Office";
        options.copies = 2;
        std::string report;
        std::string kind;
        std::thread job([&, sender = std::move(sender)]() mutable {
            print_in_hidden_window(
                **shell, c.path, options, std::move(sender),
                PrintWindowTiming{.load = 5s, .settle = 50ms, .hand_over = 5s, .limit = 500ms});
            report = received(receiver);
        });
        // The loop ends when the last window, the print window, has closed.
        (*shell)->run();
        job.join();
        EXPECT_TRUE(report.starts_with(c.report)) << report;
        EXPECT_EQ(FindWindowW(L"MerivaneWindow", nullptr), nullptr);
        std::vector<std::string> expected_navigations{"about:blank"};
        if (!c.address.empty()) expected_navigations.push_back(c.address);
        if (SUCCEEDED(c.webview)) {
            EXPECT_EQ(seen.navigations, expected_navigations);
        }
        ASSERT_EQ(seen.prints.size(), c.printed ? 1u : 0u);
        if (c.printed) {
            EXPECT_EQ(seen.prints[0], options);
            EXPECT_TRUE(seen.hidden);
            EXPECT_TRUE(seen.tool_window);
            EXPECT_EQ(seen.title, L"");
            EXPECT_LE(seen.client.right - seen.client.left, 2);
            EXPECT_LE(seen.client.bottom - seen.client.top, 2);
            EXPECT_TRUE(seen.loaded_when_printed) << "printed before the document had loaded";
            EXPECT_GE(seen.since_load, 50ms) << "printed before the document's settle time";
        }
    }
}

}  // namespace
}  // namespace merivane::webview2
