// The Windows client's entry: build the configuration, then run the window.

#include <windows.h>

#include <string>

#include "core/config.hpp"
#include "core/log.hpp"
#include "shell/webview2/client.hpp"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    const auto config = merivane::builtin_config();
    if (!config) {
        merivane::log_error("configuration context failed during creation: " + config.error().text);
        return 101;
    }
    return merivane::run_windows_client(instance, *config);
}
