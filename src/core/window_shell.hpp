#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/cookies.hpp"
#include "core/result.hpp"
#include "core/window_options.hpp"

namespace merivane {

enum class DialogAnswer { yes, no };

// One key or wheel event of a webview as the portable code sees it.
enum class KeyEventKind { key_down, key_up, wheel_up, wheel_down };
// Keys that have no character.
enum class NamedKey { none, f5, left, right, escape };
struct KeyEvent {
    KeyEventKind kind = KeyEventKind::key_down;
    char32_t character = 0;  // the key's character in lower case, 0 when it has none
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    // The Latin character of the physical key, whatever layout is active (a Russian layout
    // gives 'з' as character and 'p' here); 0 when it has none.
    char32_t latin = 0;
    NamedKey named = NamedKey::none;
};
// What the webview does with a key: let the page have it, swallow it, or run a browser command.
enum class KeyAction { pass, consume, reload, zoom_in, zoom_out, zoom_reset, back, forward, find };

// The role of a context-menu item that the webview itself knows, whatever its label says.
enum class MenuItemRole { other, save, print };
struct MenuEntry {
    std::string label;  // as the user reads it, access-key markers taken out
    MenuItemRole role = MenuItemRole::other;
    // The webview's own name of the item, the same in every language (WebView2's "saveAs",
    // "print", …); empty where the webview has none.
    std::string name = {};
};

// Handlers a webview calls on the UI thread. They stay connected for the life of the webview.
// Given the top-level items of a context menu, in order, the indices of the items to remove.
using ContextMenuFilter = std::function<std::vector<std::size_t>(const std::vector<MenuEntry>&)>;
// A page asked for a new window (a script or a link with a target); the webview never opens
// one of its own. The address may be empty.
using NewWindowHandler = std::function<void(const std::string& uri)>;
using KeyFilter = std::function<KeyAction(const KeyEvent&)>;

// One window's webview, handed to a step queued with WindowShell::run_on_webview. Valid only
// during that step, on the UI thread. Each method reports why it failed.
class WebviewAdapter {
  public:
    virtual ~WebviewAdapter() = default;
    virtual Result<std::string> user_agent() = 0;
    virtual Result<void> set_user_agent(const std::string& user_agent) = 0;
    virtual Result<void> connect_context_menu(ContextMenuFilter filter) = 0;
    virtual Result<void> connect_new_window(NewWindowHandler handler) = 0;
    virtual Result<void> connect_key_filter(KeyFilter filter) = 0;
};

// The windowing platform as the portable code sees it. Only the implementation behind it
// touches GTK or WebKit. Unless said otherwise, methods may be called from any thread.
class WindowShell {
  public:
    virtual ~WindowShell() = default;

    // Queues a step to run on the UI thread. Fails when the event loop is gone.
    virtual Result<void> run_on_ui(std::function<void()> step) = 0;

    // True while a window with this label exists.
    virtual bool has_window(const std::string& label) = 0;

    // Creates a window with a webview. Called from a thread other than the UI thread, it waits
    // until the window exists.
    virtual Result<void> create_window(const WindowOptions& options) = 0;

    // Shows a modal Yes/No question with the information icon and no parent, and waits for the
    // answer. Never call it on the UI thread; a dialog that cannot be shown answers no.
    virtual DialogAnswer ask_yes_no(const std::string& title, const std::string& text) = 0;

    // Shows a message with the error icon and an OK button, no parent, and returns at once.
    virtual void show_error(const std::string& title, const std::string& text) {}

    // Closes every window and webview; the event loop then ends.
    virtual void close_all_windows() = 0;

    // Queues a step to run on the UI thread against the webview of the window with this
    // label. Fails when the window does not exist or the step cannot be queued; a window that
    // closes before the step runs skips the step.
    virtual Result<void> run_on_webview(const std::string& label,
                                        std::function<void(WebviewAdapter&)> step) {
        return fail("this window shell has no webviews");
    }

    // The cookies the webview of the window with this label holds for `url` (an http or https
    // address), as its cookie store chooses them for a request there. Asks the UI thread and
    // waits at most `limit` for the store's answer; never call it on the UI thread.
    virtual Result<std::vector<WebCookie>> webview_cookies(const std::string& label,
                                                           const std::string& url,
                                                           std::chrono::milliseconds limit) {
        return fail("this window shell has no webviews");
    }
};

}  // namespace merivane
