#include "shell/webview2/client.hpp"

#include <objbase.h>

#include <algorithm>
#include <memory>

#include "core/app.hpp"
#include "core/log.hpp"
#include "platform/folders.hpp"
#include "shell/customizer.hpp"
#include "shell/webview2/webview2_layer.hpp"
#include "shell/webview2/win_text.hpp"
#include "shell/webview2/webview2_shell.hpp"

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


}  // namespace

int run_windows_client(HINSTANCE instance, const AppConfig& config) {
    const auto found = std::find_if(config.windows.begin(), config.windows.end(),
                                    [](const WindowConfig& w) { return w.label == "main"; });
    if (found == config.windows.end()) {
        log_error("configuration context failed during creation: no window \"main\"");
        return 101;
    }
    const std::wstring product = widen(config.product_name);

    // Checked before any window exists, so that a machine without the runtime sees one clear
    // message and the process ends instead of showing an empty window.
    if (!webview2::installed_runtime_version()) {
        show_error(product, std::wstring(kRuntimeMissingText));
        return kExitWebView2RuntimeMissing;
    }
    auto data_folder = platform::data_folder(config.identifier);
    if (!data_folder) {
        show_error(product, std::wstring(kWebviewFailedPrefix) + widen(data_folder.error().text));
        return kExitWebView2Failed;
    }
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        show_error(product, L"COM 初始化失败");
        return kExitWebView2Failed;
    }

    std::weak_ptr<webview2::Webview2Shell> weak_shell;
    // Without the main window's webview the client cannot work: say why and end.
    auto on_webview_failed = [&](const std::string& label, HRESULT result) {
        if (label != "main") return;
        const bool missing = webview2::is_runtime_missing(result);
        show_error(product, missing ? std::wstring(kRuntimeMissingText)
                                    : std::wstring(kWebviewFailedPrefix) +
                                          widen(com_error_text(result)));
        if (auto shell = weak_shell.lock()) {
            shell->set_exit_status(missing ? kExitWebView2RuntimeMissing : kExitWebView2Failed);
            shell->close_all_windows();
        }
    };
    auto factory = [folder = data_folder->wstring()](HWND window, webview2::WebviewReady ready) {
        return webview2::create_webview(window, folder, std::move(ready));
    };
    auto shell = webview2::Webview2Shell::create(instance, LoadIconW(instance, MAKEINTRESOURCEW(1)),
                                                 config, factory, on_webview_failed);
    if (!shell) {
        show_error(product, std::wstring(kWebviewFailedPrefix) + widen(shell.error().text));
        CoUninitialize();
        return kExitWebView2Failed;
    }
    weak_shell = *shell;
    auto app = std::make_shared<App>(config, *shell);
    // The user-agent tag, the menu and key filters, and pages' new windows as application
    // windows, as on every platform.
    (*shell)->set_handlers({.commands = {}, .on_setup = [app] { start_webview_customizer(app, "main"); }});
    const int status = (*shell)->run();
    CoUninitialize();
    return status;
}

}  // namespace merivane
