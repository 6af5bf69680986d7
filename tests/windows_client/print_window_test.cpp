// The print window of the Windows client with a stand-in webview in place of WebView2: the
// hidden window, the address it opens, the report that reaches the job, and the window closed
// on every way out. Runs under wine on a private Xvfb display.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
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
enum class Behaviour { succeed, printer_unavailable, never_report };

struct Seen {
    std::mutex mutex;
    std::vector<std::string> navigations;
    std::vector<PrintOptions> prints;
    // The window's state while it printed: hidden, a tool window, one pixel of client area.
    bool hidden = false;
    bool tool_window = false;
    RECT client{};
    std::wstring title = L"?";
};

class PrintWebview final : public WebviewControl {
  public:
    PrintWebview(HWND window, Behaviour behaviour, HRESULT navigation, Seen& seen)
        : m_window(window), m_behaviour(behaviour), m_navigation(navigation), m_seen(seen) {}
    void fit_to(HWND) override {}
    HRESULT navigate(const std::wstring& url) override {
        std::lock_guard lock(m_seen.mutex);
        m_seen.navigations.push_back(narrow(url));
        return narrow(url) == "about:blank" ? S_OK : m_navigation;
    }
    HRESULT user_agent(std::string&) override { return E_NOTIMPL; }
    HRESULT set_user_agent(const std::string&) override { return E_NOTIMPL; }
    HRESULT on_context_menu(ContextMenuFilter) override { return E_NOTIMPL; }
    HRESULT on_new_window(NewWindowHandler) override { return E_NOTIMPL; }
    HRESULT on_accelerator_key(KeyFilter) override { return E_NOTIMPL; }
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
        }
    }

  private:
    HWND m_window;
    Behaviour m_behaviour;
    HRESULT m_navigation;
    Seen& m_seen;
    std::function<void(PrintReport)> m_kept;
};

struct Case {
    const char* name;
    std::string path;
    Behaviour behaviour;
    HRESULT navigation;
    HRESULT webview;  // what making the webview answers
    // The display form of the report the job receives, "succeeded: 打印成功", or
    // "(disconnected)" when every sender went without a report.
    std::string report;
    std::string address;  // the address opened after about:blank, "" when none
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

TEST(PrintWindow, EachWayOutReportsOnceAndClosesTheWindow) {
    const Case cases[] = {
        // A user name with a blank and Chinese letters, a "#" in the name: the address still
        // names the file.
        {"printed", "C:\\Users\\张 三\\Temp\\taviroprint\\#1.pdf", Behaviour::succeed, S_OK,
         S_OK, "succeeded: 打印成功",
         "file:///C:/Users/%E5%BC%A0%20%E4%B8%89/Temp/taviroprint/%231.pdf"},
        {"printer unavailable", "C:\\t\\job.pdf", Behaviour::printer_unavailable, S_OK, S_OK,
         "指定打印机不可用、离线或处于错误状态", "file:///C:/t/job.pdf"},
        {"navigation refused", "C:\\t\\job.pdf", Behaviour::succeed, E_ACCESSDENIED, S_OK,
         "导航失败: " + com_error_text(E_ACCESSDENIED), "file:///C:/t/job.pdf"},
        {"no webview", "C:\\t\\job.pdf", Behaviour::succeed, S_OK,
         HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
         "导航失败: the window", ""},
        {"never reports", "C:\\t\\job.pdf", Behaviour::never_report, S_OK, S_OK, "(disconnected)",
         "file:///C:/t/job.pdf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        auto shell = Webview2Shell::create(
            GetModuleHandleW(nullptr), nullptr, AppConfig{},
            [&](HWND window, WebviewReady ready) -> HRESULT {
                if (FAILED(c.webview)) return c.webview;
                ready(S_OK, std::make_unique<PrintWebview>(window, c.behaviour, c.navigation, seen));
                return S_OK;
            },
            nullptr);
        ASSERT_TRUE(shell);
        auto [sender, receiver] = make_outcome_channel();
        PrintOptions options;
        options.printer = "Office";
        options.copies = 2;
        std::string report;
        std::thread job([&, sender = std::move(sender)]() mutable {
            print_in_hidden_window(**shell, c.path, options, std::move(sender),
                                   PrintWindowTiming{.settle = 50ms, .limit = 500ms});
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
        const bool printed = !c.address.empty() && c.navigation == S_OK;
        ASSERT_EQ(seen.prints.size(), printed ? 1u : 0u);
        if (printed) {
            EXPECT_EQ(seen.prints[0], options);
            EXPECT_TRUE(seen.hidden);
            EXPECT_TRUE(seen.tool_window);
            EXPECT_EQ(seen.title, L"");
            EXPECT_LE(seen.client.right - seen.client.left, 2);
            EXPECT_LE(seen.client.bottom - seen.client.top, 2);
        }
    }
}

}  // namespace
}  // namespace merivane::webview2
