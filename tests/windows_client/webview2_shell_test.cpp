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
#include "shell/page_dispatch.hpp"
#include "shell/webview2/webview2_shell.hpp"
#include "shell/webview2/win_text.hpp"

namespace merivane::webview2 {
namespace {

using namespace std::chrono_literals;

// What the stand-in webviews were asked to do, shared with the test thread.
struct Journal {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;

    void add(std::string line) {
        {
            std::lock_guard lock(mutex);
            lines.push_back(std::move(line));
        }
        changed.notify_all();
    }
    // Waits up to 10 s for a line that `match` accepts.
    bool wait_for(const std::function<bool(const std::string&)>& match) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] {
            for (const auto& line : lines)
                if (match(line)) return true;
            return false;
        });
    }
    bool wait_for_line(const std::string& wanted) {
        return wait_for([&](const std::string& line) { return line == wanted; });
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

class StandInWebview final : public WebviewControl {
  public:
    StandInWebview(std::string name, Journal& journal) : m_name(std::move(name)), m_journal(journal) {}
    const std::string& name() const { return m_name; }
    void fit_to(HWND) override {}
    HRESULT navigate(const std::wstring& url) override {
        m_journal.add(m_name + " navigate " + narrow(url));
        return S_OK;
    }
    HRESULT user_agent(std::string& user_agent) override {
        user_agent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Edg/120.0";
        return S_OK;
    }
    HRESULT set_user_agent(const std::string& user_agent) override {
        m_journal.add(m_name + " user agent " + user_agent);
        return S_OK;
    }
    HRESULT on_context_menu(ContextMenuFilter filter) override {
        m_journal.add(m_name + " context menu");
        return S_OK;
    }
    HRESULT on_new_window(NewWindowHandler handler) override {
        new_window = std::move(handler);
        m_journal.add(m_name + " new window");
        return S_OK;
    }
    HRESULT on_accelerator_key(KeyFilter filter) override {
        m_journal.add(m_name + " keys");
        return S_OK;
    }
    HRESULT add_document_script(const std::wstring& script) override {
        scripts.push_back(narrow(script));
        return S_OK;
    }
    HRESULT on_web_message(WebMessageHandler handler) override {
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
    std::vector<std::string> scripts;

  private:
    std::string m_name;
    Journal& m_journal;
};

// Makes the shell on the calling thread (the UI thread) with a stand-in factory. Webviews are
// ready at once, or when the test says so (`hold`).
struct Fixture {
    Journal journal;
    std::mutex held_mutex;
    std::vector<std::pair<HWND, WebviewReady>> held;
    bool hold = false;
    HRESULT factory_result = S_OK;
    std::vector<std::pair<std::string, HRESULT>> failures;  // UI thread only
    std::shared_ptr<Webview2Shell> shell;
    // The stand-in webviews by window title, for raising their events (UI thread only).
    std::vector<StandInWebview*> webviews;

    explicit Fixture(PageCommandHandlers commands = {}) {
        AppConfig config;
        config.main_window_grant.windows = {"main"};
        config.main_window_grant.local_only = false;
        auto made = Webview2Shell::create(
            GetModuleHandleW(nullptr), nullptr, config,
            [this](HWND window, WebviewReady ready) -> HRESULT {
                if (FAILED(factory_result)) return factory_result;
                std::lock_guard lock(held_mutex);
                if (hold) {
                    held.emplace_back(window, std::move(ready));
                } else {
                    ready(S_OK, make_webview(window));
                }
                return S_OK;
            },
            [this](const std::string& label, HRESULT result) {
                failures.emplace_back(label, result);
            });
        if (!made) throw std::runtime_error(made.error().text);
        (*made)->set_handlers({.commands = commands, .on_setup = nullptr});
        shell = *made;
    }

    std::unique_ptr<WebviewControl> make_webview(HWND window) {
        wchar_t title[256] = {};
        GetWindowTextW(window, title, 256);
        auto webview = std::make_unique<StandInWebview>(narrow(title), journal);
        webviews.push_back(webview.get());
        return webview;
    }

    // Makes every held webview ready, on the UI thread.
    void release_held() {
        ASSERT_TRUE(shell->run_on_ui([this] {
            std::vector<std::pair<HWND, WebviewReady>> ready;
            {
                std::lock_guard lock(held_mutex);
                ready.swap(held);
            }
            for (auto& [window, done] : ready) done(S_OK, make_webview(window));
        }));
    }

    // Runs `test` on a thread of its own while the UI thread runs the loop; the loop ends when
    // the last window closes (the test closes them).
    void run(const std::function<void()>& test) {
        std::thread driver([&] {
            test();
            shell->close_all_windows();
        });
        // The loop needs a window to end with: the test's first window, or this placeholder.
        WindowOptions keeper;
        keeper.label = "keeper";
        keeper.title = "keeper";
        keeper.url = "about:blank";
        keeper.visible = false;
        ASSERT_TRUE(shell->create_window(keeper));
        shell->run();
        driver.join();
    }

    // The stand-in webview of the window with this title. UI thread.
    StandInWebview* webview(const std::string& title) {
        for (StandInWebview* w : webviews)
            if (w->name() == title) return w;
        return nullptr;
    }
};

WindowOptions window(const std::string& label, const std::string& url) {
    WindowOptions options;
    options.label = label;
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
    std::vector<std::string> failures;
    f.run([&] {
        auto made = f.shell->create_window(window("main", "https://crm.example/login"));
        if (!made) failures.push_back(made.error().text);
        if (!f.shell->has_window("main")) failures.push_back("main missing after create_window");
        auto again = f.shell->create_window(window("main", "https://crm.example/other"));
        if (again || again.error().text != "a window labelled main already exists")
            failures.push_back("a second window main was not refused");
        if (!f.journal.wait_for_line("main navigate https://crm.example/login"))
            failures.push_back("main was not navigated");
    });
    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_FALSE(f.shell->has_window("main"));
}

TEST(Webview2Shell, StepsWaitForTheWebviewAndRunInOrder) {
    Fixture f;
    f.hold = true;
    std::vector<std::string> order;  // UI thread only
    std::vector<std::string> failures;
    f.run([&] {
        if (!f.shell->create_window(window("main", "https://crm.example/")))
            failures.push_back("create_window failed");
        for (std::string step : {"first", "second"}) {
            if (!f.shell->run_on_webview("main", [&order, step](WebviewAdapter&) {
                    order.push_back(step);
                }))
                failures.push_back("run_on_webview failed");
        }
        // Nothing ran yet: the webview is still being made.
        std::promise<std::size_t> seen;
        f.shell->run_on_ui([&] { seen.set_value(order.size()); });
        if (seen.get_future().get() != 0) failures.push_back("a step ran before the webview");
        f.release_held();
        if (!f.journal.wait_for_line("main navigate https://crm.example/"))
            failures.push_back("main was not navigated");
        std::promise<void> after;
        f.shell->run_on_webview("main", [&](WebviewAdapter&) {
            order.push_back("third");
            after.set_value();
        });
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
            DestroyWindow(FindWindowW(nullptr, L"popup"));
            closed.set_value();
        });
        closed.get_future().wait();
        f.release_held();
        auto unknown = f.shell->run_on_webview("popup", [&](WebviewAdapter&) { ran = true; });
        if (!unknown) unknown_error = unknown.error().text;
    });
    EXPECT_FALSE(ran);
    EXPECT_EQ(unknown_error, "no window labelled popup");
}

TEST(Webview2Shell, AFailedWebviewIsReportedAndItsStepsDropped) {
    Fixture f;
    f.factory_result = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    bool ran = false;
    f.run([&] {
        f.shell->create_window(window("main", "https://crm.example/"));
        f.shell->run_on_webview("main", [&](WebviewAdapter&) { ran = true; });
        std::promise<void> flushed;
        f.shell->run_on_ui([&] { flushed.set_value(); });
        flushed.get_future().wait();
    });
    EXPECT_FALSE(ran);
    // Every window's webview failed, the test's placeholder window's too.
    const std::vector<std::pair<std::string, HRESULT>> expected{
        {"keeper", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
        {"main", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)}};
    EXPECT_EQ(f.failures, expected);
}

TEST(Webview2Shell, AfterTheLoopEndsNothingQueuesAndNobodyWaits) {
    Fixture f;
    f.run([] {});
    EXPECT_FALSE(f.shell->run_on_ui([] {}));
    Result<void> late = fail("not run");
    std::thread([&] { late = f.shell->create_window(window("late", "about:blank")); }).join();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text, "the event loop has ended");
}

TEST(Webview2Shell, TheCustomisationRunsOnTheMainWindowAndItsPopUps) {
    Fixture f;
    AppConfig config;
    config.version = "1.8.6";
    auto app = std::make_shared<App>(config, f.shell);
    std::vector<std::string> failures;
    f.run([&] {
        f.shell->create_window(window("main", "https://crm.example/"));
        start_webview_customizer(app, "main");
        if (!f.journal.wait_for_line("main keys")) failures.push_back("main not customised");
        // The page opens a link in a new window, then asks for one without an address.
        std::promise<void> raised;
        f.shell->run_on_ui([&] {
            for (StandInWebview* w : f.webviews) {
                if (w->new_window) {
                    w->new_window("");
                    w->new_window("https://crm.example/report?id=7");
                }
            }
            raised.set_value();
        });
        raised.get_future().wait();
        if (!f.journal.wait_for_line("Merivane navigate https://crm.example/report?id=7"))
            failures.push_back("the pop-up was not opened as a window");
        if (!f.journal.wait_for_line("Merivane keys")) failures.push_back("pop-up not customised");
    });
    EXPECT_EQ(failures, std::vector<std::string>{});
    auto lines = f.journal.snapshot();
    const auto tagged = tagged_user_agent("Mozilla/5.0 (Windows NT 10.0; Win64; x64) Edg/120.0",
                                          user_agent_tag("1.8.6"));
    ASSERT_TRUE(tagged);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "main user agent " + *tagged), lines.end());
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.ends_with(" navigate "); }),
              0);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("Merivane navigate"); }),
              1);
}

TEST(Webview2Shell, PagesCallCommandsAndGetTheirAnswerByTheirId) {
    PageCommandHandlers commands;
    // Answers from another thread, as the printer list does.
    commands.page_command = [](const PageCall& call, const PageReply& reply) {
        if (call.command != "get_printers") return false;
        std::thread([reply] { reply.resolve(R"(["Office"])"); }).detach();
        return true;
    };
    commands.plugin_command = [](const PageCall& call, const PageReply& reply) {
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
            for (const char* message : {
                     R"({"id":1,"command":"get_printers","args":null})",
                     R"({"id":2,"command":"updater:check"})",
                     R"({"id":3,"command":"nope","args":{}})",
                     R"({"command":"get_printers"})",        // no id: nobody to answer
                     R"({"id":"4","command":"get_printers"})",  // not a number
                     "not json"}) {
                main->web_message(message, source);
            }
            other->web_message(R"({"id":5,"command":"updater:check"})", source);
            posted.set_value();
        });
        posted.get_future().wait();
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
            scripts = f.webview("main")->scripts;
            read.set_value();
        });
        read.get_future().wait();
    });
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0], webview2_page_api_script());
    EXPECT_NE(scripts[0].find("window.chrome && window.chrome.webview"), std::string::npos);
    EXPECT_NE(scripts[0].find(page_api_extensions_script()), std::string::npos);
}

}  // namespace
}  // namespace merivane::webview2
