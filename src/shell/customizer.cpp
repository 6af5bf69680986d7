#include "shell/customizer.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <thread>

#include "core/log.hpp"
#include "platform/process.hpp"

namespace merivane {
std::shared_ptr<CustomizerFlags> run_webview_watcher(const AppHandle& app, const std::string& label,
                                                     const std::string& tag,
                                                     std::chrono::milliseconds interval) {
    auto flags = std::make_shared<CustomizerFlags>();
    WindowShell& shell = app->shell();
    for (int attempt = 0; attempt < kCustomizerAttempts; ++attempt) {
        if (shell.has_window(label)) {
            auto queued = shell.run_on_webview(label, [app, label, tag, flags](WebviewAdapter& w) {
                customize_webview(w, app, label, tag, flags);
            });
            if (!queued)
                log_error("窗口 " + label + " run_on_webview 调用失败: " + queued.error().text);
            if (flags->done.load()) break;
        }
        std::this_thread::sleep_for(interval);
    }
    return flags;
}

void start_webview_customizer(const AppHandle& app, const std::string& label) {
    std::string tag = user_agent_tag(app->config().version);
    try {
        std::thread([app, label, tag] {
            try {
                run_webview_watcher(app, label, tag);
            } catch (const std::exception& e) {
                log_error("窗口 " + label + " WebView 配置失败: " + e.what());
            }
        }).detach();
    } catch (const std::exception& e) {
        log_error("窗口 " + label + " WebView 配置失败: " + e.what());
    }
}

void customize_webview(WebviewAdapter& webview, const AppHandle& app, const std::string& label,
                       const std::string& tag, const std::shared_ptr<CustomizerFlags>& flags) {
    if (flags->started.exchange(true)) return;
    auto configure = [&]() -> Result<void> {
        auto user_agent = webview.user_agent();
        if (!user_agent) return std::unexpected(user_agent.error());
        if (auto tagged = tagged_user_agent(*user_agent, tag)) {
            if (auto r = webview.set_user_agent(*tagged); !r) return r;
        }
        if (auto r = webview.connect_context_menu(
                [](const std::vector<MenuEntry>& items) { return context_menu_removals(items); });
            !r)
            return r;
        if (auto r = webview.connect_new_window(
                [app](const std::string& uri) { on_new_window_requested(app, uri); });
            !r)
            return r;
        return webview.connect_key_filter(browser_key_action);
    };
    if (auto r = configure(); !r)
        log_error("窗口 " + label + " WebView 配置失败: " + r.error().text);
    flags->done.store(true);
}

void on_new_window_requested(const AppHandle& app, const std::string& uri) {
    if (uri.empty()) return;
    try {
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
    options.label = popup_window_label(platform::current_process_id(),
                                       std::chrono::system_clock::now());
    options.url = *url;
    options.title = std::string(kPopupTitle);
    options.width = kPopupWidth;
    options.height = kPopupHeight;
    if (auto created = app->shell().create_window(options); !created) {
        log_error("创建新窗口失败: " + created.error().text);
        return;
    }
    start_webview_customizer(app, options.label);
}

}  // namespace merivane
