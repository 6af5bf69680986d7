#include "shell/webview2/webview2_shell.hpp"

#include <exception>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "platform/message_box.hpp"
#include "shell/page_dispatch.hpp"
#include "shell/webview2/win_text.hpp"
#include "shell/webview2/window_geometry.hpp"

namespace merivane::webview2 {
namespace {

constexpr wchar_t kMessageClass[] = L"MerivaneShellMessages";
constexpr wchar_t kWindowClass[] = L"MerivaneWindow";
constexpr UINT kRunSteps = WM_APP + 1;

Result<void> checked(HRESULT result) {
    if (FAILED(result)) return fail(com_error_text(result));
    return {};
}

// A window's webview as the portable code sees it during one step.
class ControlAdapter final : public WebviewAdapter {
  public:
    explicit ControlAdapter(WebviewControl& control) : m_control(control) {}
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
        return checked(m_control.on_accelerator_key(std::move(filter)));
    }

  private:
    WebviewControl& m_control;
};

DWORD window_style(const WindowOptions& options) {
    DWORD style = options.decorations ? WS_OVERLAPPEDWINDOW : WS_POPUP | WS_THICKFRAME;
    if (!options.resizable) style &= ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
    return style;
}

// A tool window has no taskbar entry.
DWORD window_ex_style(const WindowOptions& options) {
    return options.taskbar ? 0 : WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE;
}

}  // namespace

// One window. Created, used and destroyed on the UI thread; only its key in the map is read
// from other threads.
struct Webview2Shell::Window {
    Webview2Shell* shell = nullptr;
    WindowOptions options;
    HWND handle = nullptr;
    std::unique_ptr<WebviewControl> webview;
    bool webview_failed = false;  // steps for it are dropped
    // Steps that arrived before the webview was ready, run in order once it is.
    std::vector<std::function<void(WebviewControl&)>> waiting;
};

Webview2Shell::Webview2Shell(HINSTANCE instance, HICON icon, AppConfig config,
                             WebviewFactory factory, WebviewFailed on_webview_failed)
    : m_instance(instance),
      m_icon(icon),
      m_config(std::move(config)),
      m_dispatcher(std::make_shared<PageCommandDispatcher>(m_config.main_window_grant,
                                                           PageCommandHandlers{})),
      m_factory(std::move(factory)),
      m_on_webview_failed(std::move(on_webview_failed)),
      m_ui_thread(GetCurrentThreadId()) {}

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
        if (RegisterClassExW(window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
            return fail("RegisterClassExW: " + com_error_text(HRESULT_FROM_WIN32(GetLastError())));
    }
    std::shared_ptr<Webview2Shell> shell(
        new Webview2Shell(instance, icon, std::move(config), std::move(factory),
                          std::move(on_webview_failed)));
    shell->m_messages = CreateWindowExW(0, kMessageClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                        nullptr, instance, shell.get());
    if (shell->m_messages == nullptr)
        return fail("CreateWindowExW: " + com_error_text(HRESULT_FROM_WIN32(GetLastError())));
    return shell;
}

Webview2Shell::~Webview2Shell() {
    if (m_messages != nullptr && on_ui_thread()) DestroyWindow(m_messages);
}

bool Webview2Shell::on_ui_thread() const { return GetCurrentThreadId() == m_ui_thread; }

void Webview2Shell::set_handlers(Handlers handlers) {
    m_dispatcher = std::make_shared<PageCommandDispatcher>(m_config.main_window_grant,
                                                           handlers.commands);
    m_handlers = std::move(handlers);
}

int Webview2Shell::run() {
    for (const auto& w : m_config.windows) {
        WindowOptions options{w.label,       w.url,       w.title,      w.width,
                              w.height,      w.min_width, w.min_height, w.visible,
                              w.decorations, w.resizable, w.centered,   w.focus};
        if (auto made = make_window(options); !made) {
            log_error("Failed to setup app: " + made.error().text);
            return 1;
        }
    }
    if (m_handlers.on_setup) m_handlers.on_setup();
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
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

Result<void> Webview2Shell::run_on_ui(std::function<void()> step) {
    {
        std::lock_guard lock(m_mutex);
        if (m_loop_ended) return fail("the event loop has ended");
    }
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
        m_steps.clear();
        return fail("PostMessageW: " + com_error_text(error));
    }
    return {};
}

void Webview2Shell::run_queued_steps() {
    std::vector<std::function<void()>> steps;
    {
        std::lock_guard lock(m_steps_mutex);
        steps.swap(m_steps);
    }
    for (auto& step : steps) {
        try {
            step();
        } catch (const std::exception& e) {
            log_error(std::string("UI step failed: ") + e.what());
        }
    }
}

bool Webview2Shell::has_window(const std::string& label) {
    std::lock_guard lock(m_mutex);
    return m_windows.contains(label);
}

Result<void> Webview2Shell::create_window(const WindowOptions& options) {
    if (on_ui_thread()) return make_window(options);
    auto done = std::make_shared<std::promise<Result<void>>>();
    auto future = done->get_future();
    // Only the step holds the promise, so that a step dropped unrun breaks it.
    if (auto queued = run_on_ui([this, options, done = std::move(done)] {
            done->set_value(make_window(options));
        });
        !queued)
        return queued;
    try {
        return future.get();
    } catch (const std::future_error&) {
        return fail("the event loop ended before the window " + options.label + " was made");
    }
}

Result<void> Webview2Shell::make_window(const WindowOptions& options) {
    auto window = std::make_unique<Window>();
    window->shell = this;
    window->options = options;
    {
        std::lock_guard lock(m_mutex);
        if (m_windows.contains(options.label))
            return fail("a window labelled " + options.label + " already exists");
    }
    const DWORD style = window_style(options);
    const DWORD ex_style = window_ex_style(options);
    const UINT dpi = GetDpiForSystem();
    RECT frame{0, 0, scale_to_dpi(options.width, dpi), scale_to_dpi(options.height, dpi)};
    AdjustWindowRectExForDpi(&frame, style, FALSE, ex_style, dpi);
    POINT origin{CW_USEDEFAULT, CW_USEDEFAULT};
    if (options.centered) {
        MONITORINFO monitor{};
        monitor.cbSize = sizeof monitor;
        GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor);
        frame = centred_window_rect(SIZE{options.width, options.height}, dpi, monitor.rcWork,
                                    style, ex_style);
        origin = {frame.left, frame.top};
    }
    Window* record = window.get();
    {
        std::lock_guard lock(m_mutex);
        m_windows.emplace(options.label, std::move(window));
    }
    // The window procedure finds the record from its first message on.
    record->handle = CreateWindowExW(ex_style, kWindowClass, widen(options.title).c_str(), style,
                                     origin.x, origin.y, frame.right - frame.left,
                                     frame.bottom - frame.top, nullptr, nullptr, m_instance,
                                     record);
    if (record->handle == nullptr) {
        const HRESULT error = HRESULT_FROM_WIN32(GetLastError());
        std::lock_guard lock(m_mutex);
        m_windows.erase(options.label);
        return fail("CreateWindowExW: " + com_error_text(error));
    }
    if (options.visible) {
        ShowWindow(record->handle, options.focus ? SW_SHOWNORMAL : SW_SHOWNOACTIVATE);
        UpdateWindow(record->handle);
    }
    const std::string label = options.label;
    const HRESULT started = m_factory(record->handle, [this, label](HRESULT result,
                                                                     std::unique_ptr<WebviewControl> webview) {
        webview_ready(label, result, std::move(webview));
    });
    if (FAILED(started)) webview_ready(label, started, nullptr);
    return {};
}

void Webview2Shell::webview_ready(const std::string& label, HRESULT result,
                                  std::unique_ptr<WebviewControl> webview) {
    Window* window = nullptr;
    {
        std::lock_guard lock(m_mutex);
        if (auto found = m_windows.find(label); found != m_windows.end())
            window = found->second.get();
    }
    if (window == nullptr) return;  // closed while its webview was being made
    if (SUCCEEDED(result) && webview == nullptr) result = E_POINTER;
    if (FAILED(result)) {
        window->webview_failed = true;
        window->waiting.clear();
        log_error("窗口 " + label + " WebView2 创建失败: " + com_error_text(result));
        if (m_on_webview_failed) m_on_webview_failed(label, result);
        return;
    }
    window->webview = std::move(webview);
    window->webview->fit_to(window->handle);
    connect_page_channel(label, *window->webview);
    if (HRESULT loaded = window->webview->navigate(widen(window->options.url)); FAILED(loaded))
        log_error("窗口 " + label + " 打开 " + window->options.url + " 失败: " +
                  com_error_text(loaded));
    // A step may close windows, this one included: take the list first and look the window
    // up again before each step.
    auto waiting = std::move(window->waiting);
    window->waiting.clear();
    for (auto& step : waiting) {
        {
            std::lock_guard lock(m_mutex);
            auto found = m_windows.find(label);
            if (found == m_windows.end()) return;
            window = found->second.get();
        }
        step(*window->webview);
    }
}

// Pages call window.__MERIVANE__.invoke(command, args); the call is posted as
// {"id":…,"command":…,"args":…} and the answer comes back as {"id":…,"answer":envelope}, so
// that pages match replies to calls by their id.
std::string webview2_page_api_script() {
    return R"JS((function () {
  if (window.__MERIVANE__) return;
  var webview = window.chrome && window.chrome.webview;
  if (!webview) return;
  var pending = new Map();
  var next = 1;
  webview.addEventListener("message", function (event) {
    if (typeof event.data !== "string") return;
    var reply;
    try { reply = JSON.parse(event.data); } catch (e) { return; }
    if (!reply || !pending.has(reply.id)) return;
    var call = pending.get(reply.id);
    pending.delete(reply.id);
    if (reply.answer.ok) call.resolve(reply.answer.value); else call.reject(reply.answer.error);
  });
  Object.defineProperty(window, "__MERIVANE__", {
    value: {},
    configurable: false, writable: false
  });
  Object.defineProperty(window.__MERIVANE__, "invoke", {
    value: function (command, args) {
      var id = next++;
      return new Promise(function (resolve, reject) {
        pending.set(id, { resolve: resolve, reject: reject });
        webview.postMessage(JSON.stringify({
          id: id, command: String(command), args: args === undefined ? null : args }));
      });
    }
  });
})();
)JS" + page_api_extensions_script();
}

void Webview2Shell::connect_page_channel(const std::string& label, WebviewControl& webview) {
    auto on_message = [this, label](const std::string& message, const std::string& source) {
        // Only a call with an id can be answered.
        auto parsed = nlohmann::json::parse(message, nullptr, false);
        if (!parsed.is_object() || !parsed.contains("id") || !parsed["id"].is_number_integer())
            return;
        std::string reply_head = R"({"id":)" + parsed["id"].dump() + R"(,"answer":)";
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
    HRESULT result = webview.add_document_script(widen(webview2_page_api_script()));
    if (SUCCEEDED(result)) result = webview.on_web_message(std::move(on_message));
    if (FAILED(result))
        log_error("窗口 " + label + " 页面接口失败: " + com_error_text(result));
}

Result<void> Webview2Shell::run_on_webview(const std::string& label,
                                           std::function<void(WebviewAdapter&)> step) {
    return run_on_control(label, [step = std::move(step)](WebviewControl& control) {
        ControlAdapter adapter(control);
        step(adapter);
    });
}

Result<void> Webview2Shell::navigate(const std::string& label, const std::string& url) {
    auto answer = std::make_shared<std::promise<HRESULT>>();
    auto future = answer->get_future();
    // The step holds the only reference: when it is dropped unrun (the window closed or has no
    // webview) the promise breaks and the wait below ends.
    if (auto queued = run_on_control(label, [answer = std::move(answer), url](WebviewControl& control) {
            answer->set_value(control.navigate(widen(url)));
        });
        !queued)
        return queued;
    if (on_ui_thread()) return {};
    try {
        return checked(future.get());
    } catch (const std::future_error&) {
        return fail("the window " + label + " closed or has no webview");
    }
}

void Webview2Shell::close_window(const std::string& label) {
    auto close = [this, label] {
        HWND handle = nullptr;
        {
            std::lock_guard lock(m_mutex);
            if (auto found = m_windows.find(label); found != m_windows.end())
                handle = found->second->handle;
        }
        if (handle != nullptr) DestroyWindow(handle);
    };
    if (on_ui_thread())
        close();
    else
        run_on_ui(close);
}

Result<void> Webview2Shell::run_on_control(const std::string& label,
                                           std::function<void(WebviewControl&)> step) {
    if (!has_window(label)) return fail("no window labelled " + label);
    return run_on_ui([this, label, step = std::move(step)]() mutable {
        Window* window = nullptr;
        {
            std::lock_guard lock(m_mutex);
            if (auto found = m_windows.find(label); found != m_windows.end())
                window = found->second.get();
        }
        // The window closed before the step could run, or it has no webview.
        if (window == nullptr || window->webview_failed) return;
        if (!window->webview) {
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
        std::thread([title, text] {
            MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(),
                        MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
        }).detach();
    } catch (const std::exception&) {
        log_error(title + ": " + text);
    }
}

void Webview2Shell::close_all_now() {
    std::vector<HWND> handles;
    {
        std::lock_guard lock(m_mutex);
        for (auto& [label, window] : m_windows) handles.push_back(window->handle);
    }
    for (HWND handle : handles) DestroyWindow(handle);
}

void Webview2Shell::close_all_windows() {
    if (on_ui_thread()) {
        close_all_now();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    // Only the step holds the promise, so that a step dropped unrun breaks it.
    if (!run_on_ui([this, done = std::move(done)] {
            close_all_now();
            done->set_value();
        }))
        return;
    try {
        future.get();
    } catch (const std::future_error&) {
        // The loop ended first, which closed every window anyway.
    }
}

LRESULT CALLBACK Webview2Shell::message_procedure(HWND handle, UINT message, WPARAM wparam,
                                                  LPARAM lparam) {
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
    auto* window = reinterpret_cast<Window*>(GetWindowLongPtrW(handle, GWLP_USERDATA));
    switch (message) {
        case WM_NCCREATE: {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
            SetWindowLongPtrW(handle, GWLP_USERDATA,
                              reinterpret_cast<LONG_PTR>(create->lpCreateParams));
            break;
        }
        case WM_GETMINMAXINFO:
            if (window != nullptr &&
                (window->options.min_width > 0 || window->options.min_height > 0)) {
                const UINT dpi = GetDpiForWindow(handle);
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
        case WM_DESTROY:
            if (window != nullptr) {
                Webview2Shell* shell = window->shell;
                SetWindowLongPtrW(handle, GWLP_USERDATA, 0);
                std::unique_ptr<Window> gone;
                bool last = false;
                {
                    std::lock_guard lock(shell->m_mutex);
                    if (auto found = shell->m_windows.find(window->options.label);
                        found != shell->m_windows.end()) {
                        gone = std::move(found->second);
                        shell->m_windows.erase(found);
                    }
                    last = shell->m_windows.empty();
                }
                gone.reset();  // closes the webview
                if (last) PostQuitMessage(0);
            }
            return 0;
        default:
            break;
    }
    return DefWindowProcW(handle, message, wparam, lparam);
}

}  // namespace merivane::webview2
