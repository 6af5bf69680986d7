/*
 * Checks the webview customisation rules in two ways: as plain functions fed with tables of cases,
 * and as a whole by running customize_webview on a fake webview that records what was installed in
 * it. The fixture builds a headless application around WebviewShell, hands the shell a weak handle
 * back to it, and then captures stderr, because log lines are part of the expected result. A
 * pop-up request goes from the recorded new-window handler to WebviewShell::create_window, which
 * adapts a new fake view on the UI thread, so that the new window's own handler can open another.
 */
#include "shell/customizer.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "../support/headless_shell.hpp"

namespace merivane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(UserAgent, TagIsAppendedOnceAndNeverDoubled) {
    // The tag carries its own leading space, so it can be appended to an agent string as it
    // stands; with an empty agent the result simply begins with that space.
    EXPECT_EQ(user_agent_tag("1.8.6"), " taviro/1.8.6");
    struct Case {
        std::string old_agent;
        // nullopt means that nothing has to be written, which is different from an empty agent.
        std::optional<std::string> expected;
    };
    const std::string webkit =
        "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Safari/605.1.15";
    // What counts as tagged is the text "taviro/" in this exact case, with any version or none
    // after it. "Taviro/1.8.6" and "taviro 1.8.6" do not contain it, so both get a tag appended.
    const Case cases[] = {
        {webkit, webkit + " taviro/1.8.6"},
        {"", " taviro/1.8.6"},
        {webkit + " taviro/1.8.6", std::nullopt},
        {webkit + " taviro/0.1", std::nullopt},  // an older tag is kept, not doubled
        {"taviro/", std::nullopt},
        {webkit + " Taviro/1.8.6", webkit + " Taviro/1.8.6 taviro/1.8.6"},  // case-sensitive
        {webkit + " taviro 1.8.6", webkit + " taviro 1.8.6 taviro/1.8.6"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tagged_user_agent(c.old_agent, " taviro/1.8.6"), c.expected) << c.old_agent;

    // Feeds the function its own output: the second pass has to answer nullopt, otherwise the
    // agent would grow each time the customisation ran.
    auto once = tagged_user_agent(webkit, user_agent_tag("1.8.6"));
    ASSERT_TRUE(once);
    EXPECT_FALSE(tagged_user_agent(*once, user_agent_tag("1.8.6")));
}

TEST(ContextMenu, RemovesItemsNamingSaveOrPrint) {
    using Labels = std::vector<std::string>;
    using Indices = std::vector<std::size_t>;
    struct Case {
        Labels labels;
        // Positions in the original list, ascending and not shifted by earlier removals: of five
        // labels with "Save as", "Save link as" and "Print" in the middle, 1, 2 and 3 go.
        Indices removed;
    };
    // The words match anywhere in a label but in exact case. "BluePrint" goes because it contains
    // "Print", while "Blueprint", "Unsaved" and "SAVE" stay.
    const Case cases[] = {
        {{"Back", "Save as", "Save link as", "Print", "Inspect"}, {1, 2, 3}},
        {{"Back", "print", "Inspect"}, {}},  // case-sensitive: lower-case print stays
        {{"Save image as", "Save link as"}, {0, 1}},
        {{"Print", "Save as", "Back"}, {0, 1}},
        {{"Back", "Reload", "Print"}, {2}},
        {{"图片另存为(&V)", "保存页面", "打印(&P)...", "复制", "返回"}, {0, 1, 2}},
        {{"BluePrint", "Blueprint", "Unsaved", "SAVE"}, {0}},
        {{"", "Copy", "Save Image As"}, {2}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        std::string joined;
        // The brackets keep empty labels visible in a failure message and show where a label with
        // spaces ends.
        for (const auto& l : c.labels) joined += "[" + l + "]";
        EXPECT_EQ(context_menu_removals(c.labels), c.removed) << joined;
    }
}

TEST(PopupLabel, ProcessIdAndNanosecondsSince1970) {
    using std::chrono::system_clock;
    // The clock may tick more coarsely than nanoseconds, and a time_point does not accept a finer
    // duration implicitly, so the cast is spelled out.
    auto at = [](std::chrono::nanoseconds since_1970) {
        return system_clock::time_point(
            std::chrono::duration_cast<system_clock::duration>(since_1970));
    };
    EXPECT_EQ(popup_window_label(1234, at(1'500'000'000ns)), "__tav_link_1234_1500000000");
    // The largest 32-bit process id must print as unsigned, and the time has more digits than a
    // double can hold, so it has to stay an integer all the way.
    EXPECT_EQ(popup_window_label(4294967295u, at(1'765'000'000'123'456'789ns)),
              "__tav_link_4294967295_1765000000123456789");
    EXPECT_EQ(popup_window_label(7, at(0ns)), "__tav_link_7_0");
    // Times before 1970 are clamped to 0, which keeps a minus sign out of the label.
    EXPECT_EQ(popup_window_label(7, at(-5s)), "__tav_link_7_0");  // before 1970

    // Two labels taken in a row differ through the clock alone.
    auto first = popup_window_label(1, system_clock::now());
    // The label holds nothing but the process id and the time, so two calls within one clock tick
    // would give the same text; the pause moves the clock on.
    std::this_thread::sleep_for(1ms);
    EXPECT_NE(first, popup_window_label(1, system_clock::now()));
}

TEST(ContextMenu, SaveAndPrintRolesGoInAnyLanguage) {
    using R = MenuItemRole;
    // Three separate grounds remove an item: its role (1, 2 and 6), its label (5) and the
    // webview's own name for it (8 to 11). Names are compared whole, so "printer" at 13 stays
    // although it begins with "print".
    const std::vector<MenuEntry> items = {
        {"Open Link", R::other},
        {"Download Linked File", R::save},
        {"下载链接的文件(D)", R::save},
        {"Copy Link Address", R::other},
        {"", R::other},
        {"Save Page", R::other},  // the label rule still holds
        {"Pausa", R::print},
        {"Inspect Element", R::other},
        // By the webview's own names, whatever the label.
        {"另存新檔(A)...", R::other, "saveAs"},
        {"列印(P)...", R::other, "print"},
        {"另存圖片", R::other, "saveImageAs"},
        {"Medien speichern", R::other, "saveMediaAs"},
        {"複製", R::other, "copy"},
        {"x", R::other, "printer"},
    };
    EXPECT_EQ(context_menu_removals(items),
              (std::vector<std::size_t>{1, 2, 5, 6, 8, 9, 10, 11}));
    // The element type is written out because a bare {} would not say whether the overload for
    // labels or the one for entries is meant.
    EXPECT_EQ(context_menu_removals(std::vector<MenuEntry>{}), std::vector<std::size_t>{});
}

TEST(BrowserKeys, EachKeyHasItsAction) {
    using K = KeyEventKind;
    using A = KeyAction;
    // `character` is what the current layout types and `latin` what the same key types on a Latin
    // layout, 0 if unknown. KeyEvent is filled by position, with the kind moved to the end here
    // because nearly all cases are key-downs.
    auto key = [](char32_t character, bool ctrl, bool shift, bool alt, char32_t latin = 0,
                  NamedKey named = NamedKey::none, K kind = K::key_down) {
        return KeyEvent{kind, character, ctrl, shift, alt, latin, named};
    };
    struct Case {
        const char* what;
        KeyEvent event;
        KeyAction expected;
    };
    // Letter shortcuts go by the Latin key where there is one, so Ctrl+з with Latin p is consumed;
    // without one the typed character decides. Extra modifiers matter differently per key: Ctrl+P
    // is consumed even with Shift or Alt, but Ctrl+Alt+F passes because AltGr arrives as Ctrl+Alt,
    // and Ctrl+Shift+R passes too. Plus needs Shift on a US keyboard, so zooming in accepts Ctrl
    // with or without it.
    const Case cases[] = {
        {"Ctrl+P", key(U'p', true, false, false, U'p'), A::consume},
        {"Ctrl+Shift+P", key(U'p', true, true, false, U'p'), A::consume},
        {"Ctrl+Alt+P", key(U'p', true, false, true, U'p'), A::consume},
        {"Ctrl+P on a Russian layout", key(U'з', true, false, false, U'p'), A::consume},
        {"Ctrl+P without a Latin key", key(U'p', true, false, false), A::consume},
        {"Ctrl+P key-up", key(U'p', true, false, false, U'p', NamedKey::none, K::key_up), A::pass},
        {"Alt+P", key(U'p', false, false, true, U'p'), A::pass},
        {"typing p", key(U'p', false, false, false, U'p'), A::pass},
        {"typing P", key(U'p', false, true, false, U'p'), A::pass},
        {"typing з", key(U'з', false, false, false, U'p'), A::pass},
        {"Ctrl+O", key(U'o', true, false, false, U'o'), A::pass},
        {"Ctrl alone", key(0, true, false, false), A::pass},
        {"F5", key(0, false, false, false, 0, NamedKey::f5), A::reload},
        {"Shift+F5", key(0, false, true, false, 0, NamedKey::f5), A::pass},
        {"Ctrl+R", key(U'r', true, false, false, U'r'), A::reload},
        {"Ctrl+R on a Russian layout", key(U'к', true, false, false, U'r'), A::reload},
        {"Ctrl+Shift+R", key(U'r', true, true, false, U'r'), A::pass},
        {"Ctrl+plus (Shift+=)", key(U'+', true, true, false, U'='), A::zoom_in},
        {"Ctrl+=", key(U'=', true, false, false, U'='), A::zoom_in},
        {"Ctrl+keypad plus", key(U'+', true, false, false), A::zoom_in},
        {"Ctrl+minus", key(U'-', true, false, false, U'-'), A::zoom_out},
        {"Ctrl+keypad minus", key(U'-', true, false, false), A::zoom_out},
        {"Ctrl+0", key(U'0', true, false, false, U'0'), A::zoom_reset},
        {"typing +", key(U'+', false, true, false, U'='), A::pass},
        {"Alt+Left", key(0, false, false, true, 0, NamedKey::left), A::back},
        {"Alt+Right", key(0, false, false, true, 0, NamedKey::right), A::forward},
        {"Left", key(0, false, false, false, 0, NamedKey::left), A::pass},
        {"Ctrl+Left", key(0, true, false, false, 0, NamedKey::left), A::pass},
        {"Ctrl+F", key(U'f', true, false, false, U'f'), A::find},
        {"Ctrl+F on a Russian layout", key(U'а', true, false, false, U'f'), A::find},
        {"AltGr (Ctrl+Alt) + F", key(U'f', true, false, true, U'f'), A::pass},
        {"Escape", key(0, false, false, false, 0, NamedKey::escape), A::pass},
        {"Ctrl+wheel up", key(0, true, false, false, 0, NamedKey::none, K::wheel_up), A::zoom_in},
        {"Ctrl+wheel down", key(0, true, false, false, 0, NamedKey::none, K::wheel_down),
         A::zoom_out},
        {"wheel", key(0, false, false, false, 0, NamedKey::none, K::wheel_down), A::pass},
    };
    for (const auto& c : cases) EXPECT_EQ(browser_key_action(c.event), c.expected) << c.what;
}

TEST(BrowserKeys, UsKeyboardPositions) {
    // The codes name key positions, not characters, so the answer does not depend on the active
    // layout. 0 means that the position has no character here, the same value the key events above
    // use for a missing Latin key.
    const std::pair<unsigned, char32_t> cases[] = {
        {33, U'p'}, {27, U'r'}, {41, U'f'}, {24, U'q'}, {58, U'm'}, {19, U'0'},
        {20, U'-'}, {21, U'='}, {10, U'1'}, {9, 0},     {22, 0},    {36, 0},
    };
    for (auto [keycode, expected] : cases)
        EXPECT_EQ(us_key_for_keycode(keycode), expected) << keycode;
}

TEST(BrowserKeys, ZoomStepsThroughTheLevelsAndStopsAtTheEnds) {
    // A step goes to the next fixed level beyond the current one, not by a fixed amount: 1.05 goes
    // up to 1.1 and down to 1.0. At 5.0 and 0.25 the value stays put, and 7.0, above the range,
    // steps down to 5.0.
    EXPECT_DOUBLE_EQ(next_zoom_level(1.0, 1), 1.1);
    EXPECT_DOUBLE_EQ(next_zoom_level(1.0, -1), 0.9);
    EXPECT_DOUBLE_EQ(next_zoom_level(1.05, 1), 1.1);  // a level set elsewhere
    EXPECT_DOUBLE_EQ(next_zoom_level(1.05, -1), 1.0);
    EXPECT_DOUBLE_EQ(next_zoom_level(5.0, 1), 5.0);
    EXPECT_DOUBLE_EQ(next_zoom_level(0.25, -1), 0.25);
    EXPECT_DOUBLE_EQ(next_zoom_level(7.0, -1), 5.0);
    // Because steps land on fixed levels, three up and three down must end on 1.0 again without
    // drift, whatever the levels in between are.
    double level = 1.0;
    for (int i = 0; i < 3; ++i) level = next_zoom_level(level, 1);
    for (int i = 0; i < 3; ++i) level = next_zoom_level(level, -1);
    EXPECT_DOUBLE_EQ(level, 1.0);
}

TEST(PopupClose, OnlyPopupsMayBeClosedByTheirPage) {
    // The window label alone decides: a page may close a window carrying the pop-up prefix, but
    // not the main one.
    EXPECT_FALSE(page_may_close_window("main"));
    EXPECT_TRUE(page_may_close_window("__tav_link_1_2"));
}

TEST(Download, TheDialogOffersTheServersNameAndNeverAFolder) {
    // Both slash and backslash separate folders, and only the last part is kept. "dir/" leaves an
    // empty part and ".." names a folder, so both fall back to "download"; a leading dot as in
    // ".bashrc" is kept.
    const std::pair<const char*, const char*> cases[] = {
        {"report.xlsx", "report.xlsx"}, {"客户清单.csv", "客户清单.csv"}, {"", "download"},
        {"../../.bashrc", ".bashrc"},   {"a\\b\\c.pdf", "c.pdf"},       {"dir/", "download"},
        {"..", "download"},
    };
    for (const auto& [suggested, name] : cases) EXPECT_EQ(download_file_name(suggested), name) << suggested;
}

TEST(PopupAddress, AbsoluteUrlsParseOthersDoNot) {
    // Outside the host, percent signs are not checked: "discount=10%" and "foo:%zz" pass. Schemes
    // other than http and https need no "//" or host, and 65535 is the highest port accepted.
    const char* valid[] = {
        "http://127.0.0.1:18080/popup/",
        "https://crm.example.com/a/b?x=1&y={|}#frag",
        "http://127.0.0.1:18080/report?discount=10%",
        "HTTP://EXAMPLE.COM",
        "http://user:pw@host:8080/",
        "http://[::1]:18080/",
        "http://ex%41mple.com/",
        "about:blank",
        "mailto:a@b",
        "blob:http://127.0.0.1:18080/0f1e2d3c",
        "data:text/html,hi",
        "file:///etc/hostname",
        "merivane://localhost/index.html",
        "foo:%zz",
        "a+b-c.d:x",
        "http://h:65535/",
    };
    for (const char* url : valid) {
        auto parsed = parse_absolute_url(url);
        ASSERT_TRUE(parsed) << url;
        EXPECT_EQ(*parsed, url);
    }
    // http and https require "//" and a host that is not empty, a scheme must begin with a letter,
    // and ports must be digits up to 65535, so 65536 is the first to fail. A broken escape is
    // refused in the host ("exa%mple") though tolerated in a query, and control characters are
    // refused too.
    const char* invalid[] = {
        "",
        "/popup/",
        "popup.html",
        ":foo",
        "1http://host/",
        "ht tp://host/",
        "http://[bad",
        "http://[]/",
        "http://a b/",
        "http://h:99999/",
        "http://h:65536/",
        "http://h:8x/",
        "https:",
        "http:host/path",
        "http:///path",
        "http://exa%mple/",
        "http://host/a\nb",
        "http://host/\x7f",
        "http://a<b/",
    };
    for (const char* url : invalid) EXPECT_FALSE(parse_absolute_url(url)) << url;
}

// A webview that records what the configuration step did to it.
struct FakeWebview : WebviewAdapter {
    std::string agent = "Mozilla/5.0 WebKit";
    int agent_writes = 0;
    std::string fail_at;  // "get", "set", "menu", "create" or "key"
    ContextMenuFilter menu;
    NewWindowHandler new_window;
    KeyFilter key;

    // Each adapter call passes its step name here before it records anything, so a failing step
    // leaves its field untouched: with fail_at "menu" the menu filter stays empty. The text
    // "cannot menu" is what the log line must then end with.
    Result<void> check(const char* step) {
        if (fail_at == step) return fail(std::string("cannot ") + step);
        return {};
    }
    Result<std::string> user_agent() override {
        // The error is repacked because Result<void> cannot be returned as Result<std::string>;
        // the other calls return it directly.
        if (auto r = check("get"); !r) return std::unexpected(r.error());
        return agent;
    }
    Result<void> set_user_agent(const std::string& a) override {
        if (auto r = check("set"); !r) return r;
        agent = a;
        ++agent_writes;
        return {};
    }
    Result<void> connect_context_menu(ContextMenuFilter f) override {
        if (auto r = check("menu"); !r) return r;
        menu = std::move(f);
        return {};
    }
    Result<void> connect_new_window(NewWindowHandler h) override {
        if (auto r = check("create"); !r) return r;
        new_window = std::move(h);
        return {};
    }
    Result<void> connect_key_filter(KeyFilter f) override {
        if (auto r = check("key"); !r) return r;
        key = std::move(f);
        return {};
    }
};

// A shell that makes each window as a real one does: its webview is adapted on the stand-in UI
// thread before anything else happens to it, with the application's customisation.
class WebviewShell : public testing::HeadlessShell {
  public:
    // Kept as a weak pointer, so the shell does not keep the application alive. It is written
    // without the lock and therefore has to be set before any window is made.
    void set_app(const AppHandle& app) { m_app = app; }

    Result<void> create_window(const WindowOptions& options) override {
        {
            // The lock ends with this block because the step queued below takes the same mutex
            // while this thread waits for it; holding it would deadlock. A configured error
            // returns before the window is recorded, so created() lists successful requests only.
            std::lock_guard lock(m_mutex);
            if (!m_create_error.empty()) return fail(m_create_error);
            m_created.push_back(options);
        }
        std::promise<void> made;
        auto done = made.get_future();
        // The step refers to `made` on this stack frame, which is why the function waits for it
        // before returning.
        auto queued = run_on_ui([this, &made, options] {
            FakeWebview* view;
            {
                std::lock_guard lock(m_mutex);
                // Creates the view on first use. Nodes of a std::map do not move, so the pointer
                // stays valid after the lock is released, even when other labels are added.
                view = &m_views[options.label];
            }
            customize_webview(*view, m_app.lock(), options.label);
            made.set_value();
        });
        // A step that was not queued will not fulfil the promise, so waiting for it would block
        // forever.
        if (!queued) return queued;
        done.wait();
        return {};
    }

    // Adapts a webview that fails at `fail_at`, as the shell would when making its window.
    FakeWebview adapt(const std::string& label, std::string fail_at = {},
                      std::string agent = "Mozilla/5.0 WebKit") {
        // Works on a local view in the calling thread and returns it for inspection; neither the
        // list of created windows nor the stored views change.
        FakeWebview view;
        view.fail_at = std::move(fail_at);
        view.agent = std::move(agent);
        customize_webview(view, m_app.lock(), label);
        return view;
    }

    void set_create_error(std::string text) {
        std::lock_guard lock(m_mutex);
        m_create_error = std::move(text);
    }
    std::vector<WindowOptions> created() {
        std::lock_guard lock(m_mutex);
        return m_created;
    }
    // Returns a copy. A label not seen yet gives a default view with no handlers and no writes, so
    // tests wait for its contents rather than for its existence.
    FakeWebview view(const std::string& label) {
        std::lock_guard lock(m_mutex);
        return m_views[label];
    }

  private:
    std::mutex m_mutex;
    std::weak_ptr<App> m_app;
    std::map<std::string, FakeWebview> m_views;
    std::vector<WindowOptions> m_created;
    std::string m_create_error;
};

class Customizer : public ::testing::Test {
  protected:
    // The shell has to exist before the application, and set_app has to run before a webview is
    // adapted. Capturing starts last, so start-up output is not mixed into the expected lines.
    void SetUp() override {
        shell = std::make_shared<WebviewShell>();
        app = testing::make_headless_app(shell);
        shell->set_app(app);
        ::testing::internal::CaptureStderr();
    }
    void TearDown() override {
        // GoogleTest allows one stderr capture at a time, so one the test did not read must be
        // ended here or the next SetUp would fail.
        if (!stderr_taken) ::testing::internal::GetCapturedStderr();
    }
    // Reading also ends the capture, so a test can call this once, after everything that may log.
    std::string captured_stderr() {
        stderr_taken = true;
        return ::testing::internal::GetCapturedStderr();
    }
    template <class Predicate>
    bool eventually(Predicate predicate, std::chrono::milliseconds limit = 5000ms) {
        for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(10ms))
            if (predicate()) return true;
        // One last look after the deadline, for a condition that became true during the final
        // sleep.
        return predicate();
    }

    std::shared_ptr<WebviewShell> shell;
    AppHandle app;
    bool stderr_taken = false;
};

TEST_F(Customizer, EveryStepIsDoneOnceOnAFreshWebview) {
    FakeWebview view = shell->adapt("main");
    EXPECT_EQ(view.agent, "Mozilla/5.0 WebKit taviro/1.8.6");
    EXPECT_EQ(view.agent_writes, 1);
    ASSERT_TRUE(view.menu && view.new_window && view.key);
    // Calling the stored filter proves that the real rules were installed: "Save as" goes by its
    // label, "Download Image" by its role.
    EXPECT_EQ(view.menu({{"Back"}, {"Save as"}, {"Download Image", MenuItemRole::save}}),
              (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(view.key({KeyEventKind::key_down, U'p', true, false, false}), KeyAction::consume);
    EXPECT_EQ(view.key({KeyEventKind::key_down, 0, false, false, false, 0, NamedKey::f5}),
              KeyAction::reload);
    EXPECT_EQ(captured_stderr(), "");
}

// The hidden print windows keep the webview's own user agent, menu and keys; a label that only
// looks alike further on is an ordinary window.
TEST_F(Customizer, PrintWindowsAreLeftAsTheyAre) {
    struct Case {
        const char* label;
        bool adapted;
    };
    // The prefix counts at the start of the label, even with nothing after it.
    for (const Case& c : {Case{"__tav_print_silent_4242_1797494186", false},
                          Case{"__tav_print_silent_", false}, Case{"x__tav_print_silent_1", true},
                          Case{"__tav_link_1", true}}) {
        FakeWebview view = shell->adapt(c.label);
        EXPECT_EQ(view.agent_writes, c.adapted ? 1 : 0) << c.label;
        // For a print window this proves that no handler was set. For an adapted one it proves
        // just one of them, so the next line asks for all three.
        EXPECT_EQ(bool(view.menu) || bool(view.new_window) || bool(view.key), c.adapted) << c.label;
        if (c.adapted) EXPECT_TRUE(view.menu && view.new_window && view.key) << c.label;
    }
    EXPECT_EQ(captured_stderr(), "");
}

TEST_F(Customizer, AlreadyTaggedAgentIsLeftAlone) {
    FakeWebview view = shell->adapt("main", {}, "Mozilla/5.0 WebKit taviro/1.8.6");
    EXPECT_EQ(view.agent, "Mozilla/5.0 WebKit taviro/1.8.6");
    // The text alone would look the same if the agent had been written back unchanged; the counter
    // tells the two apart.
    EXPECT_EQ(view.agent_writes, 0);
}

// A webview without one of the calls (an older runtime) loses that step only.
TEST_F(Customizer, AFailingStepSkipsOnlyItselfWithOneLine) {
    struct Case {
        const char* fail_at;
        bool agent_tagged, menu, new_window, key;
    };
    // Reading and writing the agent are two calls of one step, so a failure in either costs the
    // tag alone.
    const Case cases[] = {
        {"get", false, true, true, true},   {"set", false, true, true, true},
        {"menu", true, false, true, true},  {"create", true, true, false, true},
        {"key", true, true, true, false},
    };
    std::string expected;
    for (const auto& c : cases) {
        std::string label = std::string("w-") + c.fail_at;
        FakeWebview view = shell->adapt(label, c.fail_at);
        EXPECT_EQ(view.agent.ends_with(" taviro/1.8.6"), c.agent_tagged) << c.fail_at;
        EXPECT_EQ(bool(view.menu), c.menu) << c.fail_at;
        EXPECT_EQ(bool(view.new_window), c.new_window) << c.fail_at;
        EXPECT_EQ(bool(view.key), c.key) << c.fail_at;
        // The whole of stderr is compared at the end, so a second line for one failure or a
        // different order also fails the test.
        expected += "[taviro] 窗口 " + label + " WebView2 配置失败: cannot " + c.fail_at + "\n";
    }
    EXPECT_EQ(captured_stderr(), expected);
}

TEST_F(Customizer, PopupRequestsOpenAdaptedApplicationWindows) {
    // adapt returns a temporary, so the handler outlives the view it came from and must work
    // through the application instead.
    NewWindowHandler request = shell->adapt("main").new_window;
    ASSERT_TRUE(request);

    // The empty address is dropped without a log line, while the malformed one is reported, as the
    // stderr check at the end shows.
    request("");  // opens nothing
    request("http://[bad");
    request("http://127.0.0.1:18080/popup/");
    ASSERT_TRUE(eventually([&] { return shell->created().size() == 1; }));
    WindowOptions popup = shell->created()[0];
    EXPECT_EQ(popup.url, "http://127.0.0.1:18080/popup/");
    EXPECT_EQ(popup.title, "Merivane");
    EXPECT_EQ(popup.width, 1200);
    EXPECT_EQ(popup.height, 800);
    std::string prefix = "__tav_link_" + std::to_string(::getpid()) + "_";
    ASSERT_TRUE(popup.label.starts_with(prefix)) << popup.label;
    // After the process id there may be digits only, the time part of the label.
    EXPECT_EQ(popup.label.find_first_not_of("0123456789", prefix.size()), std::string::npos);

    // The pop-up's webview is adapted as it is made, so it is tagged and opens pop-ups itself.
    ASSERT_TRUE(eventually([&] { return bool(shell->view(popup.label).new_window); }));
    EXPECT_EQ(shell->view(popup.label).agent, "Mozilla/5.0 WebKit taviro/1.8.6");
    shell->view(popup.label).new_window("https://crm.example.com/third");
    ASSERT_TRUE(eventually([&] { return shell->created().size() == 2; }));
    std::string third = shell->created()[1].label;
    EXPECT_NE(third, popup.label);
    // A window is listed in created() before its webview is adapted, so the adaptation is awaited
    // separately.
    ASSERT_TRUE(eventually([&] { return shell->view(third).agent_writes == 1; }));

    // Gives a surplus window time to appear; checked at once, the count of 2 could pass too early.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(shell->created().size(), 2u);
    EXPECT_EQ(captured_stderr(), "[taviro] 新窗口 URL 解析失败: http://[bad\n");
}

TEST_F(Customizer, PopupThatCannotBeCreatedIsLogged) {
    shell->set_create_error("the event loop has ended");
    // Joining makes sure the call has returned, and with it the log line is written, before stderr
    // is read.
    std::thread([this] { open_popup_window(app, "http://127.0.0.1:18080/popup/"); }).join();
    EXPECT_EQ(captured_stderr(), "[taviro] 创建新窗口失败: the event loop has ended\n");
    EXPECT_TRUE(shell->created().empty());
}

}  // namespace
}  // namespace merivane
