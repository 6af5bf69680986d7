// The Windows client's entry. The thread that runs WinMain is the UI thread: it joins a
// single-threaded COM apartment, which WebView2 needs, before the portable start-up runs.
#include <objbase.h>
#include <windows.h>

#include "app/run.hpp"
#include "shell/webview2/client.hpp"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {
        MessageBoxW(nullptr, L"COM 初始化失败", L"Merivane", MB_OK | MB_ICONERROR);
        return merivane::kExitWebView2Failed;
    }
    merivane::run();
}
