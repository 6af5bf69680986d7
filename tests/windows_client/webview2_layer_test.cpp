// The thin layer over WebView2 against the stand-in runtime (tests/webview2_runtime), which
// this program loads as its WebView2Loader.dll: the runtime raises an event, the layer hands
// it to the client's decision and gives WebView2 the answer. The control folder comes from
// MERIVANE_FAKE_WEBVIEW2_DIR (set by ctest). Runs under wine on a private Xvfb display.

#include <objbase.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "shell/webview2/webview2_events.hpp"
#include "shell/webview2/webview2_layer.hpp"

namespace merivane::webview2 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The control folder as this program sees it: a Unix path is drive Z:.
fs::path control_folder() {
    const char* folder = std::getenv("MERIVANE_FAKE_WEBVIEW2_DIR");
    if (folder == nullptr) return {};
    std::string path = folder;
    if (path.starts_with("/")) path = "Z:" + path;
    return fs::path(path);
}

std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the message loop until `done` says so or 10 s have passed.
bool pump_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        Sleep(10);
    }
    return true;
}

TEST(Webview2Layer, PermissionRequestsGetTheClientsAnswer) {
    const fs::path control = control_folder();
    ASSERT_FALSE(control.empty()) << "MERIVANE_FAKE_WEBVIEW2_DIR is not set";
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    HWND window = CreateWindowExW(0, L"STATIC", L"layer", WS_OVERLAPPED, 0, 0, 200, 100, nullptr,
                                  nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(window, nullptr);

    bool answered = false;
    HRESULT made = E_PENDING;
    std::unique_ptr<WebviewControl> webview;
    ASSERT_EQ(create_webview(window, (control / "profile").wstring(),
                             [&](HRESULT result, std::unique_ptr<WebviewControl> ready) {
                                 answered = true;
                                 made = result;
                                 webview = std::move(ready);
                             }),
              S_OK);
    ASSERT_TRUE(pump_until([&] { return answered; }));
    ASSERT_EQ(made, S_OK);
    const LocalNetworkPolicy policy("https://crm.example/login/");
    ASSERT_EQ(webview->on_permission([&policy](const std::string& uri, std::int32_t kind) {
        return policy.decide(uri, kind);
    }),
              S_OK);

    struct Case {
        std::string command;
        std::string journaled;
    };
    const std::string loopback = std::to_string(kPermissionKindLoopbackNetwork);
    const std::string local = std::to_string(kPermissionKindLocalNetwork);
    const std::vector<Case> cases = {
        {"permission " + loopback + " https://crm.example/app/orders",
         "permission " + loopback + " \"https://crm.example/app/orders\" -> ALLOW"},
        {"permission " + local + " merivane://localhost/index.html",
         "permission " + local + " \"merivane://localhost/index.html\" -> ALLOW"},
        {"permission " + loopback + " https://evil.example/",
         "permission " + loopback + " \"https://evil.example/\" -> DENY"},
        {"permission CAMERA https://evil.example/",
         "permission CAMERA \"https://evil.example/\" -> DEFAULT"},
    };
    {
        std::ofstream commands(control / "commands.txt", std::ios::app);
        for (const Case& c : cases) commands << c.command << "\n";
    }
    const fs::path journal = control / "journal.txt";
    for (const Case& c : cases) {
        EXPECT_TRUE(pump_until([&] { return read(journal).find(c.journaled) != std::string::npos; }))
            << "no journal line: " << c.journaled;
    }
    // A rule's answer is not stored in the profile as the user's choice.
    EXPECT_NE(read(journal).find("put_SavesInProfile(FALSE)"), std::string::npos);

    // Closed, and the runtime given a moment to let go of its handlers: a reference left is a
    // leak in its report at the end.
    webview.reset();
    const auto closing = std::chrono::steady_clock::now() + 200ms;
    pump_until([&] { return std::chrono::steady_clock::now() > closing; });
    DestroyWindow(window);
}

// The store's cookies for an address come later, through the message loop, with what the
// client's scope rule needs of each: host-only or domain, path, Secure, expiry.
TEST(Webview2Layer, CookiesOfAnAddressArriveLaterWithTheirScope) {
    const fs::path control = control_folder();
    ASSERT_FALSE(control.empty()) << "MERIVANE_FAKE_WEBVIEW2_DIR is not set";
    {
        std::ofstream scenario(control / "scenario.txt", std::ios::app);
        scenario << "cookie sid one crm.example /\n"
                 << "cookie lang zh .crm.example /app secure expires=4102444800\n"
                 << "cookie other 1 else.example /\n";
    }
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    HWND window = CreateWindowExW(0, L"STATIC", L"cookies", WS_OVERLAPPED, 0, 0, 200, 100,
                                  nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(window, nullptr);
    std::unique_ptr<WebviewControl> webview;
    bool answered = false;
    ASSERT_EQ(create_webview(window, (control / "profile-cookies").wstring(),
                             [&](HRESULT result, std::unique_ptr<WebviewControl> ready) {
                                 answered = true;
                                 if (SUCCEEDED(result)) webview = std::move(ready);
                             }),
              S_OK);
    ASSERT_TRUE(pump_until([&] { return answered; }));
    ASSERT_TRUE(webview);

    bool done = false;
    HRESULT outcome = E_PENDING;
    std::vector<WebCookie> cookies;
    ASSERT_EQ(webview->get_cookies(L"https://www.crm.example/app/x",
                                   [&](HRESULT result, std::vector<WebCookie> got) {
                                       done = true;
                                       outcome = result;
                                       cookies = std::move(got);
                                   }),
              S_OK);
    EXPECT_FALSE(done) << "the completion comes through the message loop, not inside the call";
    ASSERT_TRUE(pump_until([&] { return done; }));
    EXPECT_EQ(outcome, S_OK);
    const std::vector<WebCookie> expected = {
        {"lang", "zh", ".crm.example", "/app", true, 4102444800},
    };
    EXPECT_EQ(cookies, expected);

    webview.reset();
    const auto closing = std::chrono::steady_clock::now() + 200ms;
    pump_until([&] { return std::chrono::steady_clock::now() > closing; });
    DestroyWindow(window);
}

}  // namespace
}  // namespace merivane::webview2
