// The Windows build's window shell: checks for the WebView2 runtime, makes the shell with real
// WebView2 webviews, and offers its hidden print window as the print engine.
#include "shell/webview2/client.hpp"

#include <windows.h>

#include <memory>
#include <mutex>
#include <string>

#include "core/log.hpp"
#include "platform/folders.hpp"
#include "shell/app_shell.hpp"
#include "shell/webview2/print_settings.hpp"
#include "shell/webview2/print_window.hpp"
#include "shell/webview2/webview2_layer.hpp"
#include "shell/webview2/webview2_shell.hpp"
#include "shell/webview2/win_text.hpp"

namespace merivane {
namespace {

// Shows the text in a message box and writes it to standard error as one line.
void show_error(const std::wstring& title, const std::wstring& text) {
    std::string line;
    for (const char c : narrow(text)) {
        if (c != '\n')
            line += c;
        else if (!line.empty() && line.back() != ' ')
            line += ' ';
    }
    log_error(line);
    MessageBoxW(nullptr, text.c_str(), title.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

// The shell as the callbacks made before it exists see it. Set once, on the UI thread, right
// after the shell is made; read from the UI thread and from print jobs.
struct ShellRef {
    std::mutex mutex;
    std::weak_ptr<webview2::Webview2Shell> shell;

    std::shared_ptr<webview2::Webview2Shell> get() {
        std::lock_guard lock(mutex);
        return shell.lock();
    }
};

}  // namespace

std::expected<std::shared_ptr<AppShell>, int> create_app_shell(const AppConfig& config) {
    const std::wstring product = widen(config.product_name);
    // Checked before any window exists, so that a machine without the runtime sees one clear
    // message and the process ends instead of showing an empty window.
    if (!webview2::installed_runtime_version()) {
        show_error(product, std::wstring(kRuntimeMissingText));
        return std::unexpected(kExitWebView2RuntimeMissing);
    }
    auto data_folder = platform::data_folder(config.identifier);
    if (!data_folder) {
        show_error(product, std::wstring(kWebviewFailedPrefix) + widen(data_folder.error().text));
        return std::unexpected(kExitWebView2Failed);
    }

    auto ref = std::make_shared<ShellRef>();
    // Without the main window's webview the client cannot work: say why and end. The shell
    // calls this after WebView2's completion has returned, so the message box's own loop
    // never runs inside a WebView2 callback.
    auto on_webview_failed = [ref, product](const std::string& label, HRESULT result) {
        if (label != kMainWindowLabel) return;
        const bool missing = webview2::is_runtime_missing(result);
        show_error(product, missing ? std::wstring(kRuntimeMissingText)
                                    : std::wstring(kWebviewFailedPrefix) +
                                          widen(com_error_text(result)));
        if (auto shell = ref->get()) {
            shell->set_exit_status(missing ? kExitWebView2RuntimeMissing : kExitWebView2Failed);
            shell->close_all_windows();
        }
    };
    auto factory = [folder = data_folder->wstring()](HWND window, webview2::WebviewReady ready) {
        return webview2::create_webview(window, folder, std::move(ready));
    };
    HINSTANCE instance = GetModuleHandleW(nullptr);
    auto shell = webview2::Webview2Shell::create(instance, LoadIconW(instance, MAKEINTRESOURCEW(1)),
                                                 config, factory, on_webview_failed);
    if (!shell) {
        show_error(product, std::wstring(kWebviewFailedPrefix) + widen(shell.error().text));
        return std::unexpected(kExitWebView2Failed);
    }
    {
        std::lock_guard lock(ref->mutex);
        ref->shell = *shell;
    }
    return std::shared_ptr<AppShell>(*shell);
}

std::filesystem::path printer_settings_records(const std::shared_ptr<AppShell>& app_shell) {
    auto shell = std::dynamic_pointer_cast<webview2::Webview2Shell>(app_shell);
    if (!shell) return {};
    auto folder = platform::data_folder(shell->config().identifier);
    if (!folder) return {};
    return *folder / L"printer-settings";
}

WindowsPrintEngine hidden_window_print_engine(const std::shared_ptr<AppShell>& app_shell) {
    std::weak_ptr<webview2::Webview2Shell> weak =
        std::dynamic_pointer_cast<webview2::Webview2Shell>(app_shell);
    // Print jobs open the PDF in a hidden window of this shell.
    return [weak](const std::string& path, const PrintOptions& options, OutcomeSender sender) {
        auto shell = weak.lock();
        if (!shell) {
            sender.send(webview2::webview2_print_error("创建隐藏 WebView 窗口失败: 客户端正在退出"));
            return;
        }
        webview2::print_in_hidden_window(*shell, path, options, std::move(sender));
    };
}

}  // namespace merivane
