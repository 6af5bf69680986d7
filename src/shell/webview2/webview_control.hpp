#pragma once

// One window's webview as the window shell uses it: the thin layer over WebView2
// (webview2_layer.*) implements it, and the shell's tests put a stand-in in its place, so that
// the shell runs without a WebView2 runtime. Every call runs on the UI thread; a failing call
// returns its HRESULT.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/window_shell.hpp"
#include "printing/print_service.hpp"

namespace merivane::webview2 {

// What a webview reports about its page and its processes. Every handler may be empty and runs
// on the UI thread, from within the webview's own event.
struct WebviewEvents {
    // A top-level navigation to this address begins; WebView2 numbers each navigation.
    std::function<void(const std::string& uri, std::uint64_t navigation_id)> navigation_starting;
    // A top-level navigation ended: with success, or with WebView2's COREWEBVIEW2_WEB_ERROR_STATUS.
    std::function<void(bool success, std::int32_t web_error_status, std::uint64_t navigation_id)>
        navigation_completed;
    // One of the webview's processes failed: WebView2's COREWEBVIEW2_PROCESS_FAILED_KIND.
    std::function<void(std::int32_t process_failed_kind)> process_failed;
    // The page called window.close().
    std::function<void()> close_requested;
};

// The answer to a page's permission request: WebView2's COREWEBVIEW2_PERMISSION_STATE.
enum class PermissionAnswer : std::int32_t {
    runtime_default = 0,  // what WebView2 does by itself (it may ask the user)
    allow = 1,
    deny = 2,
};

// Decides a permission request from the address of the asking document and WebView2's
// COREWEBVIEW2_PERMISSION_KIND (a number: kinds newer than the SDK arrive too).
using PermissionFilter =
    std::function<PermissionAnswer(const std::string& uri, std::int32_t permission_kind)>;

class WebviewControl {
  public:
    virtual ~WebviewControl() = default;

    // Fills the client area of the window with the webview.
    virtual void fit_to(HWND window) = 0;
    virtual HRESULT navigate(const std::wstring& url) = 0;
    // Shows `html` as the page (the address becomes WebView2's own for such pages).
    virtual HRESULT navigate_to_string(const std::wstring& html) = 0;
    virtual HRESULT reload() = 0;
    // The address of the top-level document, or of the navigation under way.
    virtual HRESULT source(std::string& uri) = 0;
    // Gives the keyboard focus to the page.
    virtual HRESULT move_focus() = 0;
    // The window moved: pop-ups of the page (drop-downs, the IME window) follow it.
    virtual HRESULT notify_position_changed() = 0;
    // Registers the handlers for the life of the webview.
    virtual HRESULT watch(WebviewEvents events) = 0;

    virtual HRESULT user_agent(std::string& user_agent) = 0;
    virtual HRESULT set_user_agent(const std::string& user_agent) = 0;

    // Each registration lasts as long as the webview; the handlers run on the UI thread.
    virtual HRESULT on_context_menu(ContextMenuFilter filter) = 0;
    virtual HRESULT on_new_window(NewWindowHandler handler) = 0;
    virtual HRESULT on_accelerator_key(KeyFilter filter) = 0;
    virtual HRESULT on_permission(PermissionFilter filter) = 0;

    // Runs `script` in every top-level document before the page's own scripts.
    virtual HRESULT add_document_script(const std::wstring& script) = 0;
    // Texts the top-level document posts with window.chrome.webview.postMessage, with that
    // document's address.
    using WebMessageHandler =
        std::function<void(const std::string& message, const std::string& source)>;
    virtual HRESULT on_web_message(WebMessageHandler handler) = 0;
    // Delivers a text to the top-level document's "message" listeners.
    virtual HRESULT post_web_message(const std::string& text) = 0;

    // Prints what the webview shows with the job's options and no dialog. `done` is called once
    // with the report: at once when a step before the print fails, else when WebView2 reports
    // the print (never, if it never does; the job's time limit covers that).
    virtual void print(const PrintOptions& options, std::function<void(PrintReport)> done) = 0;

    // The cookies WebView2's store holds for `url`, for a request there. `done` is called
    // once, later, on the UI thread (with the cookies, or with the failing result); a failure
    // to start is returned and `done` is not called.
    using CookiesDone = std::function<void(HRESULT, std::vector<WebCookie>)>;
    virtual HRESULT get_cookies(const std::wstring& url, CookiesDone done) { return E_NOTIMPL; }
};

// Called once, on the UI thread, with S_OK and the webview or with the first failing result.
using WebviewReady = std::function<void(HRESULT, std::unique_ptr<WebviewControl>)>;

// Starts making the webview of a window. A failure to start is returned and `ready` is not
// called.
using WebviewFactory = std::function<HRESULT(HWND window, WebviewReady ready)>;

}  // namespace merivane::webview2
