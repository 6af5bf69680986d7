#pragma once

// The Windows client's shell: the configured windows with their WebView2 webviews, the page
// commands over web messages and the hidden print window as the print engine.

#include <filesystem>
#include <memory>
#include <string_view>

#include "printing/win32/spooler_backend.hpp"
#include "shell/app_shell.hpp"

namespace merivane {

// The print engine of the spooler backend: each job opens the PDF in a hidden window of
// `shell` (the shell create_app_shell made) and prints it there. Once the shell has gone, a job
// is refused at once.
WindowsPrintEngine hidden_window_print_engine(const std::shared_ptr<AppShell>& shell);

// The folder that keeps the user's printer settings while a print has set its tray in them:
// "printer-settings" in the client's local data folder. Empty when that folder is unknown.
std::filesystem::path printer_settings_records(const std::shared_ptr<AppShell>& shell);

// Exit statuses of the Windows client besides 0 and 101 (the configuration failed).
inline constexpr int kExitWebView2RuntimeMissing = 102;  // no WebView2 runtime is installed
inline constexpr int kExitWebView2Failed = 103;          // the runtime is there but failed to start

// Shown, and written to standard error, when no WebView2 runtime is installed.
inline constexpr std::wstring_view kRuntimeMissingText =
    L"未找到 Microsoft Edge WebView2 运行时，Merivane 无法启动。\n\n"
    L"请从 https://go.microsoft.com/fwlink/p/?LinkId=2124703 下载并安装 WebView2 运行时"
    L"（常青版），然后重新启动 Merivane。";

// The prefix of the message shown when the runtime is there but the webview cannot start.
inline constexpr std::wstring_view kWebviewFailedPrefix = L"WebView2 启动失败: ";

}  // namespace merivane
