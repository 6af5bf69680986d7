#pragma once

// The one layer that calls WebView2's COM interfaces. Everything above it deals in plain
// values: wide strings, HRESULTs and callbacks. All of it runs on the UI thread, which has
// entered a single-threaded COM apartment.

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/webview2/webview_control.hpp"

namespace merivane::webview2 {

// The version of the WebView2 runtime this process would use, or nothing when no runtime is
// installed (the loader answers "file not found", as under wine).
std::optional<std::wstring> installed_runtime_version();

// Whether a failure of the loader means that no runtime is installed.
bool is_runtime_missing(HRESULT result);

// One window's webview: the controller that places it in the window and the webview itself.
// Closed when destroyed.
class Webview final : public WebviewControl {
  public:
    struct State;
    explicit Webview(std::unique_ptr<State> state);
    ~Webview() override;
    Webview(const Webview&) = delete;
    Webview& operator=(const Webview&) = delete;

    void fit_to(HWND window) override;
    HRESULT navigate(const std::wstring& url) override;
    HRESULT navigate_to_string(const std::wstring& html) override;
    HRESULT reload() override;
    HRESULT source(std::string& uri) override;
    HRESULT move_focus() override;
    HRESULT notify_position_changed() override;
    HRESULT watch(WebviewEvents events) override;
    HRESULT user_agent(std::string& user_agent) override;
    HRESULT set_user_agent(const std::string& user_agent) override;
    // The handlers decide through webview2_events.hpp.
    HRESULT on_context_menu(ContextMenuFilter filter) override;
    HRESULT on_new_window(NewWindowHandler handler) override;
    HRESULT on_accelerator_key(KeyFilter filter) override;
    HRESULT on_permission(PermissionFilter filter) override;
    HRESULT add_document_script(const std::wstring& script) override;
    HRESULT on_web_message(WebMessageHandler handler) override;
    HRESULT post_web_message(const std::string& text) override;
    void print(const PrintOptions& options, std::function<void(PrintReport)> done) override;
    HRESULT get_cookies(const std::wstring& url, CookiesDone done) override;

  private:
    std::unique_ptr<State> m_state;
};

// Creates the environment with its user data folder and then the webview of the window.
// `ready` is called once, on the UI thread, with S_OK and the webview or with the first
// failing result (the loader's own when no runtime is installed). A failure to start the
// creation at all is returned and `ready` is not called.
HRESULT create_webview(HWND window, const std::wstring& user_data_folder, WebviewReady ready);

}  // namespace merivane::webview2
