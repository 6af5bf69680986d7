// The stand-in's COM objects that the loader's entry points create.
#pragma once

#include "runtime.hpp"

namespace fake_webview2 {

// What the environment's options asked for, and whether its browser process still runs.
// Shared by the environment and every controller and webview made from it.
struct Browser {
    bool alive = true;
    std::wstring user_data_folder;
    std::wstring language;
    std::vector<std::wstring> schemes;  // the custom schemes registered through the options
    std::wstring version;
};

// Creates the environment on the calling thread's message loop and hands it to `handler`.
void create_environment(std::shared_ptr<Browser> browser,
                        ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

// The browser version the scenario reports ("missing": no runtime installed).
std::optional<std::wstring> browser_version();

}  // namespace fake_webview2
