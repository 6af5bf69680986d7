#pragma once

// The window shell of the Windows client: Win32 windows by label, each with a webview made by
// the factory it is given (WebView2 in the client, a stand-in in the tests), the page API
// object in every page with its command channel over WebView2's web messages. The thread that
// creates the shell is the UI thread and runs its message loop.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/config.hpp"
#include "shell/app_shell.hpp"
#include "shell/page_recovery.hpp"
#include "shell/ui_wait.hpp"
#include "shell/webview2/webview2_events.hpp"
#include "shell/webview2/webview_control.hpp"
#include "shell/window_registry.hpp"

namespace merivane::webview2 {

// How a load ended: with success or with WebView2's COREWEBVIEW2_WEB_ERROR_STATUS.
struct LoadEnd {
    bool success = false;
    std::int32_t web_error_status = 0;
};

class Webview2Shell final : public AppShell {
  public:
    // Called on the UI thread when a window's webview could not be made; the window stays.
    // It runs after WebView2's completion has returned, so it may show a message box.
    using WebviewFailed = std::function<void(const std::string& label, HRESULT result)>;

    // Runs on the thread that will be the UI thread. `icon` may be null.
    static Result<std::shared_ptr<Webview2Shell>> create(HINSTANCE instance, HICON icon,
                                                         AppConfig config, WebviewFactory factory,
                                                         WebviewFailed on_webview_failed);
    ~Webview2Shell() override;

    void set_handlers(Handlers handlers) override;

    // Creates the configured windows, calls on_setup and runs the message loop on the UI
    // thread until the last window has closed; returns the exit status (0 unless
    // set_exit_status said otherwise, 1 when a configured window could not be made). Steps
    // queued after the loop fail to queue; steps still queued then are dropped.
    int run() override;

    // The status run() returns. UI thread.
    void set_exit_status(int status) { m_exit_status = status; }

    // The configuration the shell was made with; it does not change. Any thread.
    const AppConfig& config() const { return m_config; }

    Result<void> run_on_ui(std::function<void()> step) override;
    bool has_window(const std::string& label) override;
    Result<void> create_window(const WindowOptions& options) override;
    DialogAnswer ask_yes_no(const std::string& title, const std::string& text) override;
    void show_error(const std::string& title, const std::string& text) override;
    void close_all_windows() override;
    Result<void> run_on_webview(const std::string& label,
                                std::function<void(WebviewAdapter&)> step) override;

    Result<std::vector<WebCookie>> webview_cookies(const std::string& label, const std::string& url,
                                                   std::chrono::milliseconds limit) override;

    // Like run_on_webview, with the window's webview control itself (the print window uses
    // it). A step that arrives before the webview is ready runs once it is.
    Result<void> run_on_control(const std::string& label,
                                std::function<void(WebviewControl&)> step);

    // Asks the window's webview to open `url` and waits for the answer (called off the UI
    // thread; on it, the navigation is only queued).
    Result<void> navigate(const std::string& label, const std::string& url);

    // Opens `url` in the window's webview and waits, off the UI thread, until that navigation
    // has ended, at most `limit` (the webview still being made counts too). Fails when the
    // navigation cannot be started, the window closes or has no webview, or the limit passes.
    Result<LoadEnd> load(const std::string& label, const std::string& url,
                         std::chrono::milliseconds limit);

    // Closes the window; a window that is already gone is no failure. Returns at once.
    void close_window(const std::string& label);

    struct Window;

  private:
    Webview2Shell(HINSTANCE instance, HICON icon, AppConfig config, WebviewFactory factory,
                  WebviewFailed on_webview_failed);
    void connect_page_channel(const std::string& label, WebviewControl& webview);
    bool on_ui_thread() const;
    Result<void> make_window(const WindowOptions& options);
    // Asks the factory for the window's webview. UI thread.
    void start_webview(const std::string& label, HWND handle);
    // The browser process exited: the window's webview is made again and opens the page it
    // showed. UI thread.
    void remake_webview(const std::string& label);
    // Connects the page recovery and the close request to the webview's events. UI thread.
    void watch_webview(const std::string& label, WebviewControl& webview);
    // The window with this label, or null. The record lives until the window is destroyed on
    // the UI thread, so only the UI thread may use it.
    Window* find_window(const std::string& label);
    QueueOnUi queue_on_ui() {
        return [this](std::function<void()> step) { return run_on_ui(std::move(step)); };
    }
    void webview_ready(const std::string& label, HRESULT result,
                       std::unique_ptr<WebviewControl> webview);
    void run_queued_steps();
    void close_all_now();
    static LRESULT CALLBACK message_procedure(HWND, UINT, WPARAM, LPARAM);
    static LRESULT CALLBACK window_procedure(HWND, UINT, WPARAM, LPARAM);

    HINSTANCE m_instance;
    HICON m_icon;
    AppConfig m_config;
    Handlers m_handlers;
    std::shared_ptr<const PageCommandDispatcher> m_dispatcher;  // UI thread
    int m_exit_status = 0;
    WebviewFactory m_factory;
    WebviewFailed m_on_webview_failed;
    // Who may reach the local network and this computer, for every window's pages.
    LocalNetworkPolicy m_local_network;
    DWORD m_ui_thread = 0;
    HWND m_messages = nullptr;  // message-only window that runs queued steps

    WindowRegistry<std::unique_ptr<Window>> m_windows;
    std::mutex m_mutex;  // guards the member below
    bool m_loop_ended = false;
    std::mutex m_steps_mutex;
    std::vector<std::function<void()>> m_steps;
};

}  // namespace merivane::webview2
