#include "updater/update_flow.hpp"

#include <memory>

#include "updater/updater.hpp"

namespace merivane {

asio::awaitable<void> run_update_flow(AppHandle app, UpdateReporter report) {
    co_await report("checking", "正在检查更新…");

    // Finding how this copy was installed asks dpkg-query: blocking work.
    auto build = [app] { return Updater::from_config(app->config()); };
    auto built = co_await run_blocking(std::move(build));
    if (!built) {
        co_await report("error", "更新服务不可用: " + built.error().text);
        co_return;
    }
    auto updater = std::make_shared<const Updater>(std::move(*built));

    // Work for the blocking pool is always named before the co_await: g++ 12 destroys a lambda
    // or braced temporary inside a co_await expression twice.
    auto check = [updater] { return updater->check(); };
    auto checked = co_await run_blocking(std::move(check));
    if (!checked) {
        co_await report("error", "检查更新失败: " + checked.error().text);
        co_return;
    }
    if (!*checked) {
        co_await report("latest", "当前已是最新版本");
        co_return;
    }
    auto update = std::make_shared<const Update>(std::move(**checked));
    co_await report("available", "发现新版本 v" + update->version);

    auto download = [updater, update] { return updater->download(*update); };
    auto downloaded = co_await run_blocking(std::move(download));
    if (!downloaded) {
        co_await report("error", "下载更新失败: " + downloaded.error().text);
        co_return;
    }
    // In its private file until it is installed or the run ends, which removes it.
    auto package = std::make_shared<PackageFile>(std::move(*downloaded));
    co_await report("downloaded", "更新包已下载完成");

    // A std::function already, so that no converted temporary lives in the co_await.
    std::function<Result<void>()> install = [updater, update, package] {
        return updater->install(*update, *package);
    };
    co_await confirm_and_install(app, std::move(report), update->version, std::move(install));
}

}  // namespace merivane
