#include "shell/webview2/client.hpp"

#include <objbase.h>
#include <shlobj.h>

#include <algorithm>
#include <memory>

#include "core/log.hpp"
#include "shell/customizer.hpp"
#include "shell/webview2/webview2_layer.hpp"
#include "shell/webview2/win_text.hpp"
#include "shell/webview2/window_geometry.hpp"

namespace merivane {
namespace {

constexpr wchar_t kWindowClass[] = L"MerivaneMainWindow";

struct MainWindow {
    const WindowConfig* config = nullptr;
    std::wstring title;
    std::unique_ptr<webview2::Webview> webview;
    int exit_status = 0;
};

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

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
        case WM_NCCREATE: {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
            SetWindowLongPtrW(window, GWLP_USERDATA,
                              reinterpret_cast<LONG_PTR>(create->lpCreateParams));
            break;
        }
        case WM_GETMINMAXINFO:
            if (self != nullptr && self->config->min_width > 0) {
                const UINT dpi = GetDpiForWindow(window);
                RECT frame{0, 0, scale_to_dpi(self->config->min_width, dpi),
                           scale_to_dpi(self->config->min_height, dpi)};
                AdjustWindowRectExForDpi(&frame, GetWindowLongW(window, GWL_STYLE), FALSE,
                                         GetWindowLongW(window, GWL_EXSTYLE), dpi);
                auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
                info->ptMinTrackSize = {frame.right - frame.left, frame.bottom - frame.top};
                return 0;
            }
            break;
        case WM_DPICHANGED: {
            // Per-monitor awareness: the system suggests the rectangle at the new scale.
            const auto* suggested = reinterpret_cast<const RECT*>(lparam);
            SetWindowPos(window, nullptr, suggested->left, suggested->top,
                         suggested->right - suggested->left, suggested->bottom - suggested->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_SIZE:
            if (self != nullptr && self->webview) self->webview->fit_to(window);
            return 0;
        case WM_DESTROY:
            if (self != nullptr) self->webview.reset();
            PostQuitMessage(self != nullptr ? self->exit_status : 0);
            return 0;
        default:
            break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

std::wstring local_app_data() {
    PWSTR path = nullptr;
    std::wstring folder;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path))) folder = path;
    CoTaskMemFree(path);
    return folder;
}

// The webview customisation of the main window: the user-agent tag, the context-menu filter
// and the print key. The first failing call ends it with one console line. Pages' new windows
// keep WebView2's own handling until this shell can open application windows.
void customize_main_webview(webview2::Webview& webview, const std::string& label,
                            const std::string& version) {
    auto configure = [&]() -> HRESULT {
        std::string user_agent;
        if (HRESULT result = webview.user_agent(user_agent); FAILED(result)) return result;
        if (auto tagged = tagged_user_agent(user_agent, user_agent_tag(version))) {
            if (HRESULT result = webview.set_user_agent(*tagged); FAILED(result)) return result;
        }
        if (HRESULT result = webview.on_context_menu(
                [](const std::vector<MenuEntry>& items) { return context_menu_removals(items); }); FAILED(result))
            return result;
        return webview.on_accelerator_key(print_key_action);
    };
    if (HRESULT result = configure(); FAILED(result))
        log_error("窗口 " + label + " WebView2 配置失败: " + com_error_text(result));
}

}  // namespace

int run_windows_client(HINSTANCE instance, const AppConfig& config) {
    const auto found = std::find_if(config.windows.begin(), config.windows.end(),
                                    [](const WindowConfig& w) { return w.label == "main"; });
    if (found == config.windows.end()) {
        log_error("configuration context failed during creation: no window \"main\"");
        return 101;
    }
    MainWindow main;
    main.config = &*found;
    main.title = widen(found->title);
    const std::wstring product = widen(config.product_name);

    // Checked before any window exists, so that a machine without the runtime sees one clear
    // message and the process ends instead of showing an empty window.
    if (!webview2::installed_runtime_version()) {
        show_error(product, std::wstring(kRuntimeMissingText));
        return kExitWebView2RuntimeMissing;
    }

    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        show_error(product, L"COM 初始化失败");
        return kExitWebView2Failed;
    }

    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = instance;
    window_class.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
    window_class.hIconSm = window_class.hIcon;
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    window_class.lpszClassName = kWindowClass;
    RegisterClassExW(&window_class);

    DWORD style = WS_OVERLAPPEDWINDOW;
    if (!found->resizable) style &= ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor);
    const RECT placement = centred_window_rect(SIZE{found->width, found->height}, GetDpiForSystem(),
                                               monitor.rcWork, style, 0);
    HWND window =
        CreateWindowExW(0, kWindowClass, main.title.c_str(), style, placement.left, placement.top,
                        placement.right - placement.left, placement.bottom - placement.top, nullptr,
                        nullptr, instance, &main);
    if (window == nullptr) {
        show_error(product, std::wstring(kWebviewFailedPrefix) +
                                widen(com_error_text(HRESULT_FROM_WIN32(GetLastError()))));
        CoUninitialize();
        return kExitWebView2Failed;
    }
    ShowWindow(window, found->visible ? SW_SHOWNORMAL : SW_HIDE);
    UpdateWindow(window);

    const std::wstring url = widen(config.crm_url);
    auto on_ready = [&main, &config, window, product, url](
                        HRESULT result, std::unique_ptr<webview2::Webview> webview) {
        if (SUCCEEDED(result)) {
            main.webview = std::move(webview);
            customize_main_webview(*main.webview, main.config->label, config.version);
            result = main.webview->navigate(url);
        }
        if (FAILED(result)) {
            const bool missing = webview2::is_runtime_missing(result);
            show_error(product, missing ? std::wstring(kRuntimeMissingText)
                                        : std::wstring(kWebviewFailedPrefix) +
                                              widen(com_error_text(result)));
            main.exit_status = missing ? kExitWebView2RuntimeMissing : kExitWebView2Failed;
            DestroyWindow(window);
        }
    };
    const std::wstring data_folder = local_app_data() + L"\\" + widen(config.identifier);
    const HRESULT started = webview2::create_webview(window, data_folder, on_ready);
    if (FAILED(started)) on_ready(started, nullptr);

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    CoUninitialize();
    return static_cast<int>(message.wParam);
}

}  // namespace merivane
