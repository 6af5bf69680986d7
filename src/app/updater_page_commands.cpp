#include "app/updater_page_commands.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/runtime.hpp"
#include "updater/updater.hpp"

namespace merivane {
namespace {

using nlohmann::json;

enum class Command { check, download, install, download_and_install };

std::optional<Command> command_named(std::string_view name) {
    if (!name.starts_with(kUpdaterCommandPrefix)) return std::nullopt;
    name.remove_prefix(kUpdaterCommandPrefix.size());
    if (name == "check") return Command::check;
    if (name == "download") return Command::download;
    if (name == "install") return Command::install;
    if (name == "download_and_install") return Command::download_and_install;
    return std::nullopt;
}

std::string to_text(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

json describe(const Update& update) {
    auto optional = [](const std::optional<std::string>& v) {
        return v ? json(*v) : json(nullptr);
    };
    return {{"version", update.version},
            {"current_version", update.current_version},
            {"notes", optional(update.notes)},
            {"pub_date", optional(update.pub_date)}};
}

// The package a page downloaded and has not installed yet.
struct Downloaded {
    std::mutex mutex;
    std::shared_ptr<const Update> update;
    std::shared_ptr<PackageFile> package;
};

// The answer of one command: a JSON value, or an error text.
using Answer = Result<json>;

Answer run_command(Command command, const AppConfig& config, Downloaded& downloaded) {
    auto built = Updater::from_config(config);
    if (!built) return std::unexpected(built.error());
    const Updater& updater = *built;

    if (command == Command::install) {
        std::shared_ptr<const Update> update;
        std::shared_ptr<PackageFile> package;
        {
            // Taken out: an install uses up the package's file, whatever the outcome, and two
            // installs never share one.
            std::lock_guard lock(downloaded.mutex);
            update = std::exchange(downloaded.update, nullptr);
            package = std::exchange(downloaded.package, nullptr);
        }
        if (!update) return fail("no update has been downloaded");
        if (auto installed = updater.install(*update, *package); !installed)
            return std::unexpected(installed.error());
        return json(nullptr);
    }

    auto checked = updater.check();
    if (!checked) return std::unexpected(checked.error());
    if (!*checked) return json(nullptr);
    const Update& update = **checked;
    if (command == Command::check) return describe(update);

    auto body = updater.download(update);
    if (!body) return std::unexpected(body.error());
    if (command == Command::download) {
        std::lock_guard lock(downloaded.mutex);
        downloaded.update = std::make_shared<const Update>(update);
        downloaded.package = std::make_shared<PackageFile>(std::move(*body));
        return describe(update);
    }
    if (auto installed = updater.install(update, *body); !installed)
        return std::unexpected(installed.error());
    return describe(update);
}

}  // namespace

PageCommandHandler make_updater_page_commands(AppHandle app) {
    auto downloaded = std::make_shared<Downloaded>();
    return [app, downloaded](const PageCall& call, const PageReply& reply) {
        auto command = command_named(call.command);
        if (!command) return false;
        // The shell checks the grant before it calls here; the check is repeated so that no
        // other caller can reach the update functions from a page that is not allowed.
        if (!grant_allows(app->config().main_window_grant, call)) {
            reply.reject(to_text(call.command + " not allowed on this page"));
            return true;
        }
        app->runtime().spawn([](AppHandle app, std::shared_ptr<Downloaded> downloaded,
                                Command command, PageReply reply) -> asio::awaitable<void> {
            // Named before the co_await: g++ 12 destroys a lambda temporary inside a
            // co_await expression twice.
            auto work = [app, downloaded, command] {
                return run_command(command, app->config(), *downloaded);
            };
            auto answer = co_await run_blocking(std::move(work));
            // Nothing of the application is held once the page has its answer.
            app.reset();
            downloaded.reset();
            if (answer)
                reply.resolve(to_text(*answer));
            else
                reply.reject(to_text(answer.error().text));
        }(app, downloaded, *command, reply));
        return true;
    };
}

}  // namespace merivane
