// The Windows client's entry. The thread that runs WinMain is the UI thread: it joins a
// single-threaded COM apartment, which WebView2 needs, before the portable start-up runs with
// the spooler's printers, printed in the shell's hidden WebView2 windows.
#include <objbase.h>
#include <windows.h>

#include "app/run.hpp"
#include "printing/win32/spooler_backend.hpp"
#include "shell/webview2/client.hpp"
#include "shell/webview2/print_window.hpp"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {
        MessageBoxW(nullptr, L"COM 初始化失败", L"Merivane", MB_OK | MB_ICONERROR);
        return merivane::kExitWebView2Failed;
    }
    merivane::run([](const std::shared_ptr<merivane::AppShell>& shell) {
        // The print window counts the print's time limit from its hand-over to WebView2 and
        // reports its own time-out; the job waits for the window's bounded steps as well.
        return merivane::make_spooler_backend(merivane::hidden_window_print_engine(shell),
                                              merivane::webview2::PrintWindowTiming{}.longest(),
                                              merivane::printer_settings_records(shell));
    });
}
