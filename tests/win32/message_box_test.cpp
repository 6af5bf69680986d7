// The update question as a real message box under Xvfb, answered by xdotool with the keys the
// test runner was given ("y" then "n"; see run_under_wine.py).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/message_box.hpp"
#include "platform/win32/text.hpp"
#include "support.hpp"

namespace merivane::platform {
namespace {

// What a watcher read from the box while it was shown.
struct SeenBox {
    std::wstring text;
    bool has_owner = true;
    bool has_icon = false;
    int buttons = 0;
};

BOOL CALLBACK inspect_child(HWND child, LPARAM data) {
    auto* seen = reinterpret_cast<SeenBox*>(data);
    wchar_t class_name[64] = {};
    GetClassNameW(child, class_name, 64);
    LONG style = GetWindowLongW(child, GWL_STYLE);
    if (lstrcmpiW(class_name, L"Static") == 0) {
        if ((style & SS_TYPEMASK) == SS_ICON) {
            seen->has_icon = true;
        } else {
            wchar_t text[512] = {};
            GetWindowTextW(child, text, 512);
            if (text[0]) seen->text = text;
        }
    } else if (lstrcmpiW(class_name, L"Button") == 0) {
        ++seen->buttons;
    }
    return TRUE;
}

// Waits for the box titled `title` and reads it through Win32.
SeenBox watch_for_box(const std::wstring& title) {
    SeenBox seen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (HWND box = FindWindowW(L"#32770", title.c_str())) {
            seen.has_owner = GetWindow(box, GW_OWNER) != nullptr;
            EnumChildWindows(box, inspect_child, reinterpret_cast<LPARAM>(&seen));
            return seen;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return seen;
}

TEST(UpdateQuestionBox, ShowsTheQuestionAndReturnsYesThenNo) {
    const std::string title = "应用程序更新";
    const std::string text = "新版本 v1.8.7 已经下载完成，是否立即安装并重启应用程序？";
    ASSERT_TRUE(test::env("MERIVANE_BOX_TITLE")) << "run under Xvfb with the answering keys";
    for (DialogAnswer expected : {DialogAnswer::yes, DialogAnswer::no}) {
        SeenBox seen;
        std::thread watcher([&] { seen = watch_for_box(win32::widen(title)); });
        DialogAnswer answer = ask_yes_no_message_box(title, text);
        watcher.join();
        EXPECT_EQ(answer, expected);
        EXPECT_EQ(win32::narrow(seen.text), text);
        EXPECT_FALSE(seen.has_owner);
        EXPECT_TRUE(seen.has_icon);
        EXPECT_EQ(seen.buttons, 2);
    }
}

}  // namespace
}  // namespace merivane::platform
