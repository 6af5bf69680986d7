/*
 * Sets up a window's webview through a row of independent steps and turns a page's request for a
 * new window into an application window. The request passes from the webview's callback to a
 * detached thread, which checks the address and asks the shell for the window.
 */
#include "shell/customizer.hpp"

#include <exception>
#include <thread>

#include "core/log.hpp"
#include "platform/process.hpp"

namespace merivane {

void customize_webview(WebviewAdapter& webview, const AppHandle& app, const std::string& label) {
    if (label.starts_with(kPrintWindowLabelPrefix)) return;
    auto report = [&label](const Result<void>& step) {
        if (!step) log_error("窗口 " + label + " WebView2 配置失败: " + step.error().text);
    };
    // A webview that cannot say its user agent keeps it; the other steps still run.
    if (auto user_agent = webview.user_agent(); !user_agent) {
        report(std::unexpected(user_agent.error()));
    } else if (auto tagged = tagged_user_agent(*user_agent, user_agent_tag(app->config().version))) {
        // Not reached when the tag is already there, so the user agent is then left alone.
        report(webview.set_user_agent(*tagged));
    }
    report(webview.connect_context_menu(
        [](const std::vector<MenuEntry>& items) { return context_menu_removals(items); }));
    // The handle is captured by copy because the callback runs after this function has returned.
    report(webview.connect_new_window(
        [app](const std::string& uri) { on_new_window_requested(app, uri); }));
    report(webview.connect_key_filter(browser_key_action));
}

void on_new_window_requested(const AppHandle& app, const std::string& uri) {
    if (uri.empty()) return;
    try {
        // The address is copied into the thread, since the caller's string may be gone before it
        // runs. The catch is for a thread that cannot be started.
        std::thread([app, uri] { open_popup_window(app, uri); }).detach();
    } catch (const std::exception& e) {
        log_error(std::string("创建新窗口失败: ") + e.what());
    }
}

void open_popup_window(const AppHandle& app, const std::string& uri) {
    auto url = parse_absolute_url(uri);
    if (!url) {
        log_error("新窗口 URL 解析失败: " + uri);
        return;
    }
    WindowOptions options;
    // Process id and time keep the labels of several pop-ups apart.
    options.label = popup_window_label(platform::current_process_id(),
                                       std::chrono::system_clock::now());
    options.url = *url;
    options.title = std::string(kPopupTitle);
    options.width = kPopupWidth;
    options.height = kPopupHeight;
    if (auto created = app->shell().create_window(options); !created)
        log_error("创建新窗口失败: " + created.error().text);
}

}  // namespace merivane
