// The end of an update run: the question and the installation. Kept apart from the check and
// the download so that it builds without the HTTP client.
#include <cstdio>
#include <cstdlib>

#include "platform/message_box.hpp"
#include "platform/system.hpp"
#include "updater/update_flow.hpp"

namespace merivane {
namespace {

constexpr const char* kDialogTitle = "应用程序更新";

[[noreturn]] void exit_after_install() {
    std::fflush(stdout);
    std::fflush(stderr);
    // Other threads are still running; skipping static destructors keeps the exit clean.
    std::_Exit(0);
}

}  // namespace

std::string update_question(const std::string& version) {
    return "新版本 v" + version + " 已经下载完成，是否立即安装并重启应用程序？";
}

DialogAnswer ask_update_question(WindowShell& shell, const std::string& version) {
    if constexpr (platform::kSystem == platform::System::windows)
        return platform::ask_yes_no_message_box(kDialogTitle, update_question(version));
    else
        return shell.ask_yes_no(kDialogTitle, update_question(version));
}

asio::awaitable<void> confirm_and_install(AppHandle app, UpdateReporter report,
                                          std::string version,
                                          std::function<Result<void>()> install) {
    // Work for the blocking pool is always named before the co_await: g++ 12 destroys a lambda
    // or braced temporary inside a co_await expression twice.
    auto ask = [app, version] { return ask_update_question(app->shell(), version); };
    auto answer = co_await run_blocking(std::move(ask));
    if (answer != DialogAnswer::yes) {
        co_await report("cancelled", "用户选择稍后安装");
        co_return;
    }

    co_await report("installing", "正在安装更新…");
    auto installed = co_await run_blocking(std::move(install));
    if (!installed) {
        // The running client goes on; the user learns why nothing was installed.
        std::string text = "安装更新失败: " + installed.error().text;
        app->shell().show_error(kDialogTitle, text);
        co_await report("error", text);
        co_return;
    }
    auto finish = [app] {
        app->shell().close_all_windows();
        exit_after_install();
        return true;
    };
    co_await run_blocking(std::move(finish));
}

}  // namespace merivane
