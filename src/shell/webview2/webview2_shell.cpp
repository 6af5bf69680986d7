/*
 * Puts the shell's windows on the screen with Win32 and fills each with a WebView2 page. One
 * thread owns every window. Other threads hand it work through a queue that a hidden message-only
 * window drains, so window records and webviews are touched on that thread alone. A window is
 * registered under its label, created, then given a webview that arrives later by callback; steps
 * for the page are held until then. Callbacks carry the label rather than a pointer and look the
 * window up again, because it may have closed meanwhile. Destroying a window removes its record,
 * and the last removal ends the loop.
 */
#include "shell/webview2/webview2_shell.hpp"

#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "platform/message_box.hpp"
#include "shell/customizer.hpp"
#include "shell/page_api.hpp"
#include "shell/page_dispatch.hpp"
#include "shell/ui_wait.hpp"
#include "shell/webview2/webview2_events.hpp"
#include "shell/webview2/win_text.hpp"
#include "shell/webview2/window_geometry.hpp"

namespace merivane::webview2 {
namespace {

constexpr wchar_t kMessageClass[] = L"MerivaneShellMessages";
constexpr wchar_t kWindowClass[] = L"MerivaneWindow";
// Posted to the message-only window alone. It carries no data: the work itself lies in m_steps.
constexpr UINT kRunSteps = WM_APP + 1;
// The timer of a window's page recovery.
constexpr UINT_PTR kRecoveryTimer = 1;

// Turns an HRESULT into the portable Result. Any success code counts as success, S_FALSE included,
// since FAILED looks only at the sign.
Result<void> checked(HRESULT result) {
    if (FAILED(result)) return fail(com_error_text(result));
    return {};
}

// A window's webview as the portable code sees it during one step.
class ControlAdapter final : public WebviewAdapter {
  public:
    // Borrows both references, so an adapter must not outlive the step it was made for.
    ControlAdapter(WebviewControl& control, PageRecovery& recovery)
        : m_control(control), m_recovery(recovery) {}
    Result<std::string> user_agent() override {
        std::string user_agent;
        if (auto r = checked(m_control.user_agent(user_agent)); !r)
            return std::unexpected(r.error());
        return user_agent;
    }
    Result<void> set_user_agent(const std::string& user_agent) override {
        return checked(m_control.set_user_agent(user_agent));
    }
    Result<void> connect_context_menu(ContextMenuFilter filter) override {
        return checked(m_control.on_context_menu(std::move(filter)));
    }
    Result<void> connect_new_window(NewWindowHandler handler) override {
        return checked(m_control.on_new_window(std::move(handler)));
    }
    Result<void> connect_key_filter(KeyFilter filter) override {
        // WebView2 has the browser keys itself; a reload of a page that waits for its server
        // asks for that server again instead of reloading the local page.
        PageRecovery* recovery = &m_recovery;
        // The filter outlives this adapter, so it captures the address of the recovery and not
        // `this`. The recovery belongs to the Window, which also owns the webview that calls the
        // filter. The page's own filter decides first, and only a reload it lets through is
        // offered to the recovery. When the recovery takes it, the key is consumed so that
        // WebView2 does not reload as well.
        return checked(m_control.on_accelerator_key([filter = std::move(filter),
                                                     recovery](const KeyEvent& event) {
            KeyAction action = filter(event);
            if (action == KeyAction::reload && recovery->on_reload_requested())
                return KeyAction::consume;
            return action;
        }));
    }

  private:
    WebviewControl& m_control;
    PageRecovery& m_recovery;
};

// A window without decorations still gets WS_THICKFRAME, so it can be resized by its edges.
// WS_OVERLAPPEDWINDOW contains both the thick frame and the maximize box, so a fixed size has to
// clear both; an undecorated fixed window ends up as plain WS_POPUP.
DWORD window_style(const WindowOptions& options) {
    DWORD style = options.decorations ? WS_OVERLAPPEDWINDOW : WS_POPUP | WS_THICKFRAME;
    if (!options.resizable) style &= ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
    return style;
}

// A tool window has no taskbar entry.
DWORD window_ex_style(const WindowOptions& options) {
    // WS_EX_NOACTIVATE also keeps a click on such a window from bringing it to the foreground.
    return options.taskbar ? 0 : WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE;
}

}  // namespace

// One window. Created, used and destroyed on the UI thread; only its key in the map is read
// from other threads.
struct Webview2Shell::Window final : PageHost {
    // Not owned. WM_DESTROY goes through it to reach the map that holds this record.
    Webview2Shell* shell = nullptr;
    // Starts as a copy of what the caller asked for, but the url changes: remake_webview stores
    // the page to reopen there, and webview_ready opens it.
    WindowOptions options;
    // Set only after CreateWindowExW has returned, so it is still null while the creation messages
    // are handled. The window procedure uses its own handle argument for that reason.
    HWND handle = nullptr;
    // Null until the factory answers, and null again while a lost webview is being replaced, so
    // each use has to check it first.
    std::unique_ptr<WebviewControl> webview;
    bool webview_failed = false;  // steps for it are dropped
    // Steps that arrived before the webview was ready, run in order once it is.
    std::vector<std::function<void(WebviewControl&)>> waiting;
    // The address of the last top-level navigation that began, ours excepted.
    std::string navigating_uri;
    // A caller waits for the end of the navigation to this address (Webview2Shell::load):
    // WebView2's number of it once it began, and what to call with its end.
    struct PendingLoad {
        std::string uri;
        // Empty until the awaited navigation has begun. An empty optional equals no number, so the
        // end of an earlier navigation cannot be mistaken for the awaited one.
        std::optional<std::uint64_t> navigation_id;
        std::function<void(LoadEnd)> done;
    };
    // Destroying or replacing it destroys `done` and with it the promise inside, which is how a
    // caller of load learns that its window is gone.
    std::optional<PendingLoad> pending_load;
    // Calls back into this record through the PageHost methods below, so the record must stay at
    // one address. The map holds it by unique_ptr, which gives it that.
    PageRecovery recovery;

    Window(Webview2Shell* owner, const WindowOptions& made_with)
        : shell(owner), options(made_with), recovery(made_with.label, made_with.url, *this) {}
    ~Window() override {
        if (handle != nullptr) KillTimer(handle, kRecoveryTimer);
    }

    // Empty until the first navigation to a real address has begun.
    std::string current_uri() override { return navigating_uri; }
    // Without a webview the call has no effect. A failure here means that the navigation could not
    // be started; a page that fails later is reported through navigation_completed.
    void load(const std::string& uri) override {
        if (!webview) return;
        if (HRESULT loaded = webview->navigate(widen(uri)); FAILED(loaded))
            log_error("窗口 " + options.label + " 打开 " + uri + " 失败: " + com_error_text(loaded));
    }
    // Shown from a text, so it raises navigation events of its own. watch_webview keeps the
    // addresses of such pages out of navigating_uri, and the address to retry survives.
    void show_page(const std::string& html, const std::string&) override {
        if (webview) webview->navigate_to_string(widen(html));
    }
    void start_timer(std::chrono::milliseconds delay) override {
        // Setting a timer with the same id replaces the running one, so a window has at most one
        // recovery pending.
        SetTimer(handle, kRecoveryTimer, static_cast<UINT>(delay.count()), nullptr);
    }
    void cancel_timer() override { KillTimer(handle, kRecoveryTimer); }
};

// Must run on the UI thread, whose id is kept here for every later on_ui_thread check. The
// dispatcher starts with empty handlers, so the pointer is valid even before set_handlers is
// called.
Webview2Shell::Webview2Shell(HINSTANCE instance, HICON icon, AppConfig config,
                             WebviewFactory factory, WebviewFailed on_webview_failed)
    : m_instance(instance),
      m_icon(icon),
      m_config(std::move(config)),
      m_dispatcher(std::make_shared<PageCommandDispatcher>(m_config.main_window_grant,
                                                           PageCommandHandlers{})),
      m_factory(std::move(factory)),
      m_on_webview_failed(std::move(on_webview_failed)),
      m_local_network(m_config.crm_url),
      m_ui_thread(GetCurrentThreadId()) {}

// Registers both window classes and opens the message-only window before handing the shell out, so
// run_on_ui has somewhere to post from the start. Steps queued before run is entered wait in the
// thread's message queue until the loop begins.
Result<std::shared_ptr<Webview2Shell>> Webview2Shell::create(HINSTANCE instance, HICON icon,
                                                             AppConfig config,
                                                             WebviewFactory factory,
                                                             WebviewFailed on_webview_failed) {
    WNDCLASSEXW messages{};
    messages.cbSize = sizeof messages;
    messages.lpfnWndProc = message_procedure;
    messages.hInstance = instance;
    messages.lpszClassName = kMessageClass;
    WNDCLASSEXW windows{};
    windows.cbSize = sizeof windows;
    windows.lpfnWndProc = window_procedure;
    windows.hInstance = instance;
    windows.hIcon = icon;
    windows.hIconSm = icon;
    windows.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windows.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    windows.lpszClassName = kWindowClass;
    for (const WNDCLASSEXW* window_class : {&messages, &windows}) {
        // A class that exists already is accepted, so a second shell in the same process can be
        // created.
        if (RegisterClassExW(window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
            return fail("RegisterClassExW: " + com_error_text(HRESULT_FROM_WIN32(GetLastError())));
    }
    std::shared_ptr<Webview2Shell> shell(
        new Webview2Shell(instance, icon, std::move(config), std::move(factory),
                          std::move(on_webview_failed)));
    // HWND_MESSAGE makes it invisible and keeps broadcasts away from it. The shell's address
    // travels as the creation parameter, and message_procedure stores it in the window.
    shell->m_messages = CreateWindowExW(0, kMessageClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                        nullptr, instance, shell.get());
    if (shell->m_messages == nullptr)
        return fail("CreateWindowExW: " + com_error_text(HRESULT_FROM_WIN32(GetLastError())));
    return shell;
}

Webview2Shell::~Webview2Shell() {
    // Windows lets only the thread that created a window destroy it, hence the thread check.
    if (m_messages != nullptr && on_ui_thread()) DestroyWindow(m_messages);
}

bool Webview2Shell::on_ui_thread() const { return GetCurrentThreadId() == m_ui_thread; }

// Makes a new dispatcher instead of changing the current one. The commands are read before the
// handlers are moved into the member; the other order would hand over an empty set.
void Webview2Shell::set_handlers(Handlers handlers) {
    m_dispatcher = std::make_shared<PageCommandDispatcher>(m_config.main_window_grant,
                                                           handlers.commands);
    m_handlers = std::move(handlers);
}

// Makes the configured windows in order and gives up with status 1 at the first failure. The setup
// handler runs once the windows exist, though their webviews may still be in the making.
int Webview2Shell::run() {
    for (const auto& options : m_config.windows) {
        if (auto made = make_window(options); !made) {
            log_error("Failed to setup app: " + made.error().text);
            return 1;
        }
    }
    if (m_handlers.on_setup) m_handlers.on_setup();
    MSG message;
    // GetMessageW answers 0 for WM_QUIT and -1 for an error, and both end the loop. The 0 given to
    // PostQuitMessage is not the exit status; that comes from m_exit_status.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    // The flag is set before the queue is taken, so callers that check it from then on are
    // refused. The leftover steps are moved out under the lock but destroyed after it, since their
    // destructors may wake waiting callers or run other code.
    std::vector<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_loop_ended = true;
    }
    {
        std::lock_guard lock(m_steps_mutex);
        dropped.swap(m_steps);
    }
    // Destroyed here, on the UI thread: a waiting caller learns that its step never ran.
    dropped.clear();
    return m_exit_status;
}

// Queues the step and returns; success means queued, not run. Even on the UI thread the step is
// never run in place, and the event handlers below rely on this to leave a WebView2 callback
// before they close or replace the webview.
Result<void> Webview2Shell::run_on_ui(std::function<void()> step) {
    {
        std::lock_guard lock(m_mutex);
        if (m_loop_ended) return fail("the event loop has ended");
    }
    // Read under the same lock as the push, so exactly the caller that finds the queue empty posts
    // the message. With three quick calls the first posts, the other two only append, and one
    // kRunSteps runs all three.
    bool first = false;
    {
        std::lock_guard lock(m_steps_mutex);
        first = m_steps.empty();
        m_steps.push_back(std::move(step));
    }
    // One message runs every step queued until it is handled.
    if (first && !PostMessageW(m_messages, kRunSteps, 0, 0)) {
        const HRESULT error = HRESULT_FROM_WIN32(GetLastError());
        std::lock_guard lock(m_steps_mutex);
        // Everything queued is dropped, steps that other threads added in the meantime included,
        // because no message is coming for them. Left in place, they would keep the queue
        // non-empty and later callers would never post.
        m_steps.clear();
        return fail("PostMessageW: " + com_error_text(error));
    }
    return {};
}

void Webview2Shell::run_queued_steps() {
    std::vector<std::function<void()>> steps;
    {
        std::lock_guard lock(m_steps_mutex);
        // Taking the whole list leaves the queue empty, so a step that queues another posts a
        // fresh message and the new step runs in a later round. It also frees the lock while the
        // steps run, without which that step would lock itself out.
        steps.swap(m_steps);
    }
    for (auto& step : steps) {
        // One failing step must not stop those behind it, nor may its exception travel through the
        // window procedure into Windows.
        try {
            step();
        } catch (const std::exception& e) {
            log_error(std::string("UI step failed: ") + e.what());
        }
    }
}

// Off the UI thread the answer can be out of date at once, so steps look their window up again
// when they run.
bool Webview2Shell::has_window(const std::string& label) { return m_windows.contains(label); }

// On the UI thread the window is made directly, since waiting there for a queued step would block
// the loop that has to run it.
Result<void> Webview2Shell::create_window(const WindowOptions& options) {
    if (on_ui_thread()) return make_window(options);
    return wait_on_ui<void>(queue_on_ui(), [this, options] { return make_window(options); },
                            "making the window " + options.label);
}

// Success means that the native window exists. The webview comes later, and its failure is
// reported through m_on_webview_failed, not through this result.
Result<void> Webview2Shell::make_window(const WindowOptions& options) {
    if (auto free = m_windows.check_free(options.label); !free) return free;
    auto window = std::make_unique<Window>(this, options);
    const DWORD style = window_style(options);
    const DWORD ex_style = window_ex_style(options);
    const UINT dpi = GetDpiForSystem();
    // The options give the size of the client area; the frame is added around it. That pushes left
    // and top below zero, so the outer size is a difference: an edge at -8 and one at 1208 make a
    // width of 1216.
    RECT frame{0, 0, scale_to_dpi(options.width, dpi), scale_to_dpi(options.height, dpi)};
    AdjustWindowRectExForDpi(&frame, style, FALSE, ex_style, dpi);
    POINT origin{CW_USEDEFAULT, CW_USEDEFAULT};
    if (options.centered) {
        MONITORINFO monitor{};
        monitor.cbSize = sizeof monitor;
        // The work area of the primary monitor leaves out the taskbar, so the window is centred in
        // the space that can be seen.
        GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor);
        frame = centred_window_rect(SIZE{options.width, options.height}, dpi, monitor.rcWork,
                                    style, ex_style);
        origin = {frame.left, frame.top};
    }
    // Added before the native window exists, because CreateWindowExW sends messages before it
    // returns and these need the record.
    auto kept = m_windows.add(options.label, std::move(window));
    if (!kept) return std::unexpected(kept.error());
    // Points at the heap object and not at the map's entry, so it stays valid when the map
    // changes.
    Window* record = (*kept)->get();
    // The window procedure finds the record from its first message on.
    record->handle = CreateWindowExW(ex_style, kWindowClass, widen(options.title).c_str(), style,
                                     origin.x, origin.y, frame.right - frame.left,
                                     frame.bottom - frame.top, nullptr, nullptr, m_instance,
                                     record);
    if (record->handle == nullptr) {
        // Read before the removal, which may make calls that overwrite the last error.
        const HRESULT error = HRESULT_FROM_WIN32(GetLastError());
        m_windows.remove(options.label);
        return fail("CreateWindowExW: " + com_error_text(error));
    }
    if (options.visible) {
        ShowWindow(record->handle, options.focus ? SW_SHOWNORMAL : SW_SHOWNOACTIVATE);
        UpdateWindow(record->handle);
    }
    start_webview(options.label, record->handle);
    return {};
}

// Brings both ways of failing to one place: a creation that cannot even start is handed to
// webview_ready just like one that fails later.
void Webview2Shell::start_webview(const std::string& label, HWND handle) {
    const HRESULT started =
        m_factory(handle, [this, label](HRESULT result, std::unique_ptr<WebviewControl> webview) {
            webview_ready(label, result, std::move(webview));
        });
    if (FAILED(started)) webview_ready(label, started, nullptr);
}

// Replaces the webview of a window whose browser process has exited, keeping the native window and
// its label. Steps that arrive in between collect in `waiting`, as they do at the first start.
void Webview2Shell::remake_webview(const std::string& label) {
    Window* window = find_window(label);
    // A second exit report may be queued while the replacement is being made. It finds no webview
    // here and starts nothing.
    if (window == nullptr || !window->webview) return;
    // Reopens the page the user was on; before any navigation was recorded, that is the window's
    // first address.
    std::string uri = window->navigating_uri.empty() ? window->options.url : window->navigating_uri;
    log_error("窗口 " + label + " 的 WebView2 浏览器进程已退出，重新创建 WebView2: " + uri);
    window->webview.reset();
    // A recovery still pending belongs to the old webview and would otherwise fire during the
    // replacement.
    window->cancel_timer();
    window->options.url = uri;
    start_webview(label, window->handle);
}

Webview2Shell::Window* Webview2Shell::find_window(const std::string& label) {
    std::unique_ptr<Window>* found = m_windows.find(label);
    return found ? found->get() : nullptr;
}

// Connects the webview's events to the window's recovery and to a waiting load. It runs anew for
// each webview, a replacement included, since the handlers belong to the webview and not to the
// window.
void Webview2Shell::watch_webview(const std::string& label, WebviewControl& webview) {
    WebviewEvents events;
    events.navigation_starting = [this, label](const std::string& uri, std::uint64_t id) {
        Window* window = find_window(label);
        if (window == nullptr) return;
        // The first navigation to the awaited address is the awaited one; the window's
        // earlier navigations (its first page) end on their own.
        if (auto& pending = window->pending_load;
            pending && !pending->navigation_id && uri == pending->uri)
            pending->navigation_id = id;
        // Our own pages are shown from a text; their address is WebView2's, not the page's.
        if (!uri.starts_with("data:") && uri != "about:blank") window->navigating_uri = uri;
        window->recovery.on_load_started();
    };
    events.navigation_completed = [this, label](bool success, std::int32_t status,
                                                std::uint64_t id) {
        Window* window = find_window(label);
        if (window == nullptr) return;
        if (auto& pending = window->pending_load; pending && pending->navigation_id == id) {
            // Moved out and cleared before the call, so the window no longer has a pending load by
            // the time the waiting caller hears of the end.
            auto done = std::move(pending->done);
            pending.reset();
            done(LoadEnd{success, status});
        }
        if (success) {
            window->recovery.on_load_finished();
            return;
        }
        // A failure is booked on the last real address, so a retry asks for the page itself and
        // not for the text page shown in its place.
        window->recovery.on_load_failed(window->navigating_uri, load_failure_of(status),
                                        web_error_name(status));
    };
    events.process_failed = [this, label](std::int32_t kind) {
        Window* window = find_window(label);
        if (window == nullptr) return;
        // A crashed or unresponsive page is left to the recovery with the current time. Only a
        // lost browser process needs a new webview.
        switch (process_failure_step(kind)) {
            case ProcessFailureStep::none:
                return;
            case ProcessFailureStep::reload_crashed:
                window->recovery.on_process_gone(ProcessGone::crashed, RecoveryClock::now());
                return;
            case ProcessFailureStep::reload_unresponsive:
                window->recovery.on_process_gone(ProcessGone::unresponsive, RecoveryClock::now());
                return;
            case ProcessFailureStep::remake:
                // Not from within the dead webview's own event: it is released by the remake.
                run_on_ui([this, label] { remake_webview(label); });
                return;
        }
    };
    if (page_may_close_window(label)) {
        // Closed after the event has returned: the window takes its webview with it.
        events.close_requested = [this, label] {
            run_on_ui([this, label] { close_window(label); });
        };
    }
    if (HRESULT result = webview.watch(std::move(events)); FAILED(result))
        log_error("窗口 " + label + " 页面事件失败: " + com_error_text(result));
}

// Finishes a window once its webview exists or has failed. The order matters: document scripts,
// handlers and the permission policy apply only to what comes after them, so the first navigation
// waits until all are in place.
void Webview2Shell::webview_ready(const std::string& label, HRESULT result,
                                  std::unique_ptr<WebviewControl> webview) {
    Window* window = nullptr;
    window = find_window(label);
    if (window == nullptr) return;  // closed while its webview was being made
    // A success without a webview is treated as a failure, so the code below can use the pointer
    // without checking.
    if (SUCCEEDED(result) && webview == nullptr) result = E_POINTER;
    if (FAILED(result)) {
        // From here on run_on_control drops steps for this window. Clearing the held ones destroys
        // them, which releases callers waiting on them instead of leaving them until their limit.
        window->webview_failed = true;
        window->waiting.clear();
        log_error("窗口 " + label + " WebView2 创建失败: " + com_error_text(result));
        // Not from within WebView2's completion, which is still running: the handler may
        // show a message box, whose loop must not run inside a WebView2 callback.
        if (m_on_webview_failed) {
            auto report = [this, label, result] { m_on_webview_failed(label, result); };
            if (auto queued = run_on_ui(std::move(report)); !queued)
                log_error("窗口 " + label + " WebView2 创建失败的处理未能排队: " +
                          queued.error().text);
        }
        return;
    }
    window->webview = std::move(webview);
    window->webview->fit_to(window->handle);
    // Adapted before the first navigation, whose request already carries the tagged user agent.
    if (m_handlers.customize) {
        ControlAdapter adapter(*window->webview, window->recovery);
        m_handlers.customize(label, adapter);
    }
    connect_page_channel(label, *window->webview);
    watch_webview(label, *window->webview);
    // Every window, the print windows too: pages reach the local network and this computer
    // only from the CRM's origin and the own origin.
    if (HRESULT watched = window->webview->on_permission(
            [policy = m_local_network](const std::string& uri, std::int32_t kind) {
                return policy.decide(uri, kind);
            });
        FAILED(watched))
        log_error("窗口 " + label + " 权限请求处理失败: " + com_error_text(watched));
    window->load(window->options.url);
    // Only a window that was shown with focus takes the keyboard; a background window would
    // otherwise pull it away from the user.
    if (window->options.visible && window->options.focus) window->webview->move_focus();
    // A step may close windows, this one included: take the list first and look the window
    // up again before each step.
    auto waiting = std::move(window->waiting);
    window->waiting.clear();
    for (auto& step : waiting) {
        window = find_window(label);
        if (window == nullptr) return;
        step(*window->webview);
    }
}

// Gives the page its script interface and answers its calls. The script is added first, and a
// failure there leaves the message handler unconnected.
void Webview2Shell::connect_page_channel(const std::string& label, WebviewControl& webview) {
    auto on_message = [this, label](const std::string& message, const std::string& source) {
        // Only a call with an id can be answered.
        auto parsed = nlohmann::json::parse(message, nullptr, false);
        // Parsing with exceptions off yields a discarded value for broken JSON, which is not an
        // object, so it is ignored here like a call without an integer id.
        if (!parsed.is_object() || !parsed.contains("id") || !parsed["id"].is_number_integer())
            return;
        // The envelope is pasted in as it is, so it has to be JSON text already. A call with id 7
        // answered by {"ok":true} gives {"id":7,"answer":{"ok":true}}.
        std::string reply_head = R"({"id":)" + parsed["id"].dump() + R"(,"answer":)";
        // May be called from another thread and long after the message, since it owns copies of
        // what it needs and posts through the UI queue.
        auto transport = [this, label, reply_head](std::string envelope) {
            std::string reply = reply_head + envelope + "}";
            // A window that closed in the meantime drops the answer.
            run_on_control(label, [reply](WebviewControl& control) {
                if (HRESULT posted = control.post_web_message(reply); FAILED(posted))
                    log_error("page reply failed: " + com_error_text(posted));
            });
        };
        // Held while the call runs: set_handlers may replace the dispatcher.
        std::shared_ptr<const PageCommandDispatcher> dispatcher = m_dispatcher;
        dispatcher->dispatch(message, label, source, std::move(transport));
    };
    HRESULT result = webview.add_document_script(widen(page_api_script(PageChannel::web_messages)));
    if (SUCCEEDED(result)) result = webview.on_web_message(std::move(on_message));
    if (FAILED(result))
        log_error("窗口 " + label + " 页面接口失败: " + com_error_text(result));
}

Result<void> Webview2Shell::run_on_webview(const std::string& label,
                                           std::function<void(WebviewAdapter&)> step) {
    // The adapter is built when the step runs, because only then are the webview and the window's
    // recovery known to exist.
    return run_on_control(label, [this, label, step = std::move(step)](WebviewControl& control) {
        Window* window = find_window(label);
        if (window == nullptr) return;
        ControlAdapter adapter(control, window->recovery);
        step(adapter);
    });
}

// Blocks the calling thread until WebView2 delivers the cookies or the limit passes. The delivery
// needs the message loop, so a wait on the UI thread could never end.
Result<std::vector<WebCookie>> Webview2Shell::webview_cookies(const std::string& label,
                                                              const std::string& url,
                                                              std::chrono::milliseconds limit) {
    if (on_ui_thread()) return fail("the webview's cookies are never awaited on the UI thread");
    using Cookies = std::vector<WebCookie>;
    return wait_on_ui_async<Cookies>(
        [this, label](std::function<void()> step) {
            // The wait's step goes through run_on_control, so it is held until the webview is
            // ready and is dropped if the webview failed.
            return run_on_control(label, [step = std::move(step)](WebviewControl&) { step(); });
        },
        [this, label, url](UiAnswer<Cookies> answer) {
            Window* window = find_window(label);
            if (window == nullptr || !window->webview)
                return answer(fail("the window " + label + " has no webview"));
            // Returns once the request is under way. The answer is copied into the callback and
            // given there, or below when the request could not start.
            HRESULT started =
                window->webview->get_cookies(widen(url), [answer](HRESULT result, Cookies cookies) {
                    if (FAILED(result))
                        return answer(fail("GetCookies: " + com_error_text(result)));
                    answer(std::move(cookies));
                });
            if (FAILED(started)) answer(fail("GetCookies: " + com_error_text(started)));
        },
        "reading the cookies of the window " + label, limit);
}

// Reports whether the navigation could be started, not whether the page loaded; load waits for
// that. On the UI thread it only queues the step, so success there says even less and a failing
// navigation goes unreported.
Result<void> Webview2Shell::navigate(const std::string& label, const std::string& url) {
    if (on_ui_thread())
        return run_on_control(label, [url](WebviewControl& control) { control.navigate(widen(url)); });
    // A step dropped unrun (the window closed or never got its webview) or never run within
    // the limit fails the caller.
    return wait_on_ui<void>(
        [this, label](std::function<void()> step) {
            return run_on_control(label, [step = std::move(step)](WebviewControl&) { step(); });
        },
        [this, label, url]() -> Result<void> {
            Window* window = find_window(label);
            if (window == nullptr || !window->webview) return fail("the window " + label + " has no webview");
            return checked(window->webview->navigate(widen(url)));
        },
        "the window " + label + " cannot open " + url);
}

Result<LoadEnd> Webview2Shell::load(const std::string& label, const std::string& url,
                                    std::chrono::milliseconds limit) {
    if (on_ui_thread()) return fail("the window thread cannot wait for its own load");
    // Shared because std::function needs copyable captures and a promise can only be moved.
    auto answer = std::make_shared<std::promise<Result<LoadEnd>>>();
    auto ended = answer->get_future();
    // Only the step, and then the window's pending load, hold the promise: a step dropped
    // unrun or a window closed before the end breaks it.
    auto queued = run_on_control(label, [this, label, url, answer](WebviewControl& control) {
        Window* window = find_window(label);
        if (window == nullptr) return;
        // Set before navigate is called, so the starting event finds it. A second load of the same
        // window replaces the entry, which breaks the first one's promise and ends that caller's
        // wait with a failure.
        window->pending_load = Window::PendingLoad{
            url, std::nullopt, [answer](LoadEnd end) { answer->set_value(end); }};
        if (HRESULT navigated = control.navigate(widen(url)); FAILED(navigated)) {
            // No event will come for a navigation that never started, so the entry is removed and
            // the caller answered here.
            window->pending_load.reset();
            answer->set_value(fail(com_error_text(navigated)));
        }
    });
    if (!queued) return std::unexpected(queued.error());
    // Gives up this function's own hold on the promise. Kept, it would stop the promise from
    // breaking, and a dropped step would cost the caller the whole limit.
    answer.reset();
    // After a timeout the pending load stays in the window. Its end then fills a promise that
    // nobody reads any more.
    if (ended.wait_for(limit) != std::future_status::ready)
        return fail("the window " + label + " did not finish loading " + url + " within " +
                    std::to_string(limit.count()) + " ms");
    try {
        // Throws future_error when the promise was destroyed without a value, which the catch
        // below turns into an ordinary failure.
        return ended.get();
    } catch (const std::future_error&) {
        return fail("the window " + label + " closed or has no webview before " + url + " loaded");
    }
}

void Webview2Shell::close_window(const std::string& label) {
    auto close = [this, label] {
        // DestroyWindow sends WM_DESTROY before it returns, and that frees the record, so no
        // pointer to the window may be used after this call.
        if (Window* window = find_window(label)) DestroyWindow(window->handle);
    };
    if (on_ui_thread())
        close();
    else
        run_on_ui(close);
}

// Runs the step with the window's webview, now or later. An unknown label or an ended loop fails
// at once; success only means queued, as the step may still be held in `waiting` or dropped. A
// caller that must know has to notice the step's destruction, as load does with its promise.
Result<void> Webview2Shell::run_on_control(const std::string& label,
                                           std::function<void(WebviewControl&)> step) {
    if (!has_window(label)) return fail(no_window_text(label));
    return run_on_ui([this, label, step = std::move(step)]() mutable {
        Window* window = nullptr;
        window = find_window(label);
        // The window closed before the step could run, or it has no webview.
        if (window == nullptr || window->webview_failed) return;
        if (!window->webview) {
            // Moved out of the closure, which is why the lambda is mutable. webview_ready runs the
            // held steps after it has started the first navigation.
            window->waiting.push_back(std::move(step));
            return;
        }
        step(*window->webview);
    });
}

DialogAnswer Webview2Shell::ask_yes_no(const std::string& title, const std::string& text) {
    // A message box on the UI thread would run its own loop inside a step; the caller waits
    // on another thread instead.
    if (on_ui_thread()) return DialogAnswer::no;
    return platform::ask_yes_no_message_box(title, text);
}

void Webview2Shell::show_error(const std::string& title, const std::string& text) {
    try {
        // The box gets a thread of its own, so the caller returns at once and the windows keep
        // working. The texts are copied into it, since the caller's strings may be gone by then.
        // If no thread can be started, the message goes to the log.
        std::thread([title, text] {
            MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(),
                        MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
        }).detach();
    } catch (const std::exception&) {
        log_error(title + ": " + text);
    }
}

void Webview2Shell::close_all_now() {
    // The handles are collected first, because each DestroyWindow removes a record from the map
    // through WM_DESTROY and would disturb a walk over it.
    for (HWND handle : m_windows.collect([](const auto& window) { return window->handle; }))
        DestroyWindow(handle);
}

// Returns only once the windows are gone or the wait has failed, whichever thread calls it.
void Webview2Shell::close_all_windows() {
    if (on_ui_thread()) {
        close_all_now();
        return;
    }
    // A loop that ended first has closed every window anyway.
    (void)wait_on_ui<void>(queue_on_ui(),
                           [this]() -> Result<void> {
                               close_all_now();
                               return {};
                           },
                           "closing the windows");
}

LRESULT CALLBACK Webview2Shell::message_procedure(HWND handle, UINT message, WPARAM wparam,
                                                  LPARAM lparam) {
    // The creation message still goes on to DefWindowProcW, whose answer lets the creation
    // continue. Until it arrives the stored pointer is null.
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(handle, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    } else if (message == kRunSteps) {
        auto* shell = reinterpret_cast<Webview2Shell*>(GetWindowLongPtrW(handle, GWLP_USERDATA));
        if (shell != nullptr) shell->run_queued_steps();
        return 0;
    }
    return DefWindowProcW(handle, message, wparam, lparam);
}

LRESULT CALLBACK Webview2Shell::window_procedure(HWND handle, UINT message, WPARAM wparam,
                                                 LPARAM lparam) {
    // Null for messages before WM_NCCREATE and again after WM_DESTROY, so each case that uses the
    // record checks it.
    auto* window = reinterpret_cast<Window*>(GetWindowLongPtrW(handle, GWLP_USERDATA));
    switch (message) {
        case WM_NCCREATE: {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
            SetWindowLongPtrW(handle, GWLP_USERDATA,
                              reinterpret_cast<LONG_PTR>(create->lpCreateParams));
            break;
        }
        case WM_GETMINMAXINFO:
            // Windows asks for the size limits of a new window before WM_NCCREATE, when there is
            // no record yet; the default limits apply then.
            if (window != nullptr &&
                (window->options.min_width > 0 || window->options.min_height > 0)) {
                const UINT dpi = GetDpiForWindow(handle);
                // The minimum is given for the client area, so it is scaled and widened by the
                // frame like the size in make_window, but with the DPI of the monitor the window
                // is on now. When one side is 0, only the frame itself limits that side.
                RECT frame{0, 0, scale_to_dpi(window->options.min_width, dpi),
                           scale_to_dpi(window->options.min_height, dpi)};
                AdjustWindowRectExForDpi(&frame, GetWindowLongW(handle, GWL_STYLE), FALSE,
                                         GetWindowLongW(handle, GWL_EXSTYLE), dpi);
                auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
                info->ptMinTrackSize = {frame.right - frame.left, frame.bottom - frame.top};
                return 0;
            }
            break;
        case WM_DPICHANGED: {
            // Per-monitor awareness: the system suggests the rectangle at the new scale.
            const auto* suggested = reinterpret_cast<const RECT*>(lparam);
            SetWindowPos(handle, nullptr, suggested->left, suggested->top,
                         suggested->right - suggested->left, suggested->bottom - suggested->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_SIZE:
            if (window != nullptr && window->webview) window->webview->fit_to(handle);
            return 0;
        case WM_MOVE:
            // WebView2 cannot see its parent window move and needs this to place its own popups.
            if (window != nullptr && window->webview) window->webview->notify_position_changed();
            break;
        case WM_ACTIVATE:
            // The page gets the keyboard when its window is activated or restored, so the user
            // types into the login field at once.
            if (window != nullptr && window->webview && LOWORD(wparam) != WA_INACTIVE)
                window->webview->move_focus();
            break;
        case WM_TIMER:
            if (window != nullptr && wparam == kRecoveryTimer) {
                // A Win32 timer repeats until it is killed, so this makes it fire once. It comes
                // before on_timer, which may start the next delay under the same id; killing it
                // afterwards would cancel that one.
                KillTimer(handle, kRecoveryTimer);
                window->recovery.on_timer();
                return 0;
            }
            break;
        case WM_DESTROY:
            if (window != nullptr) {
                // Taken out first, because the record is freed before the shell is last needed.
                Webview2Shell* shell = window->shell;
                // Later messages such as WM_NCDESTROY still reach this procedure and must not find
                // the freed record.
                SetWindowLongPtrW(handle, GWLP_USERDATA, 0);
                auto gone = shell->m_windows.remove(window->options.label);
                gone.record.reset();  // closes the webview
                // The quit message is posted after the webview has been closed, while the thread
                // is still handling this window's destruction.
                if (gone.last) PostQuitMessage(0);
            }
            return 0;
        default:
            break;
    }
    return DefWindowProcW(handle, message, wparam, lparam);
}

}  // namespace merivane::webview2
