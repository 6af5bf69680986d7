#include "updater/update_flow.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "updater/update_status.hpp"
#include "updater/updater.hpp"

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

asio::awaitable<void> run_update_flow(AppHandle app, SenderHandle sender) {
    co_await send_update_status(sender, "checking", "正在检查更新…");

    auto built = Updater::from_config(app->config());
    if (!built) {
        co_await send_update_status(sender, "error", "更新服务不可用: " + built.error().text);
        co_return;
    }
    auto updater = std::make_shared<const Updater>(std::move(*built));

    // Work for the blocking pool is always named before the co_await: g++ 12 destroys a lambda
    // or braced temporary inside a co_await expression twice.
    auto check = [updater] { return updater->check(); };
    auto checked = co_await run_blocking(std::move(check));
    if (!checked) {
        co_await send_update_status(sender, "error", "检查更新失败: " + checked.error().text);
        co_return;
    }
    if (!*checked) {
        co_await send_update_status(sender, "latest", "当前已是最新版本");
        co_return;
    }
    auto update = std::make_shared<const Update>(std::move(**checked));
    co_await send_update_status(sender, "available", "发现新版本 v" + update->version);

    auto download = [updater, update] { return updater->download(*update); };
    auto downloaded = co_await run_blocking(std::move(download));
    if (!downloaded) {
        co_await send_update_status(sender, "error", "下载更新失败: " + downloaded.error().text);
        co_return;
    }
    // Held in memory only, until it is installed or the run ends.
    auto package = std::make_shared<const std::string>(std::move(*downloaded));
    co_await send_update_status(sender, "downloaded", "更新包已下载完成");

    auto ask = [app, question = update_question(update->version)] {
        return app->shell().ask_yes_no(kDialogTitle, question);
    };
    auto answer = co_await run_blocking(std::move(ask));
    if (answer != DialogAnswer::yes) {
        co_await send_update_status(sender, "cancelled", "用户选择稍后安装");
        co_return;
    }

    co_await send_update_status(sender, "installing", "正在安装更新…");
    auto install = [updater, update, package] {
        return updater->install(*update, package_bytes(*package));
    };
    auto installed = co_await run_blocking(std::move(install));
    if (!installed) {
        // The running client goes on; the user learns why nothing was installed.
        std::string text = "安装更新失败: " + installed.error().text;
        app->shell().show_error(kDialogTitle, text);
        co_await send_update_status(sender, "error", text);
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
