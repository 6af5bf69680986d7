/*
 * Sends updater commands to the page command handler as a web page would, and checks both the
 * answers and the requests that reach a local update server. The call helper turns the handler's
 * callback reply into a plain Outcome, and offer publishes a signed 1.8.7 package together with
 * the answer that announces it. A test sets the server's routes first and then calls commands. The
 * handler lives as long as the fixture, so a package downloaded by one call is there for a later
 * install.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "app/updater_page_commands.hpp"
#include "core/app.hpp"
#include "support.hpp"

namespace merivane {
namespace {

using namespace test;
using nlohmann::json;

// When handled is false no reply was awaited, and the other two fields keep their defaults.
struct Outcome {
    bool handled = false;
    bool resolved = false;
    json value;
};

class PageCommands : public ::testing::Test {
  protected:
    // Declared before app, whose endpoint needs the port that the server has already been given.
    UpdateServer server;
    TempDir work;
    // Has to equal what the endpoint template below expands to: linux for the target, x86_64 for
    // the arch and 1.8.6 for the current version.
    const std::string check_path = "/updates/linux/x86_64/1.8.6";
    AppHandle app = std::make_shared<App>(
        test_config(server.url("/updates/{{target}}/{{arch}}/{{current_version}}")),
        std::make_shared<FakeShell>());
    PageCommandHandler handler = make_updater_page_commands(app);

    Outcome call(const std::string& command, const std::string& window = "main",
                 const std::string& page = "merivane://localhost/index.html") {
        // Both callbacks share one promise, which cannot be copied into two lambdas. It can be set
        // only once, so a second reply would throw.
        auto settled = std::make_shared<std::promise<std::pair<bool, std::string>>>();
        auto future = settled->get_future();
        PageReply reply{[settled](const std::string& v) {
                            settled->set_value({true, v});
                        },
                        [settled](const std::string& v) {
                            settled->set_value({false, v});
                        }};
        Outcome outcome;
        outcome.handled = handler(PageCall{window, page, command, nullptr}, reply);
        // An unhandled command gets no reply, so waiting on the future would only run out the
        // time.
        if (!outcome.handled) return outcome;
        EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        auto [ok, text] = future.get();
        outcome.resolved = ok;
        // Resolved values and errors both arrive as JSON text; an error message is therefore a
        // JSON string.
        outcome.value = json::parse(text);
        return outcome;
    }

    void offer(const std::string& content) {
        write_file(work / "package", content);
        // The signature is made from the file on disk, and the same content is served below, so
        // the two match unless a test replaces the route.
        std::string signature = sign_file(work / "package");
        server.serve_file("/pkg", content);
        server.route(check_path, {{"status", 200},
                                  {"body", json{{"version", "1.8.7"},
                                                {"notes", "打印更快"},
                                                {"url", server.url("/pkg")},
                                                {"signature", signature}}
                                               .dump()}});
    }
};

TEST_F(PageCommands, OnlyTheApplicationsOwnPageInMainMayCall) {
    // 204 means no update, so the allowed calls stop after the check and do not ask for a package.
    server.route(check_path, {{"status", 204}});
    struct Row {
        const char* window;
        const char* page;
        bool allowed;
    };
    // The refused addresses include one that begins with the allowed text and one that contains
    // it, so neither a prefix comparison nor a text search would pass this test.
    const Row rows[] = {
        {"main", "merivane://localhost/index.html", true},
        {"main", "merivane://localhost", true},
        {"main", "http://127.0.0.1:18080/login/", false},  // the CRM page
        {"main", "merivane://localhost.evil.example/", false},
        {"main", "https://merivane://localhost/", false},
        {"__tav_link_1", "merivane://localhost/index.html", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.window) + " " + row.page);
        for (const char* command : {"updater:check", "updater:download", "updater:install",
                                    "updater:download_and_install"}) {
            auto outcome = call(command, row.window, row.page);
            // A refused command still counts as handled; it is rejected, not passed on as unknown.
            ASSERT_TRUE(outcome.handled);
            if (row.allowed) continue;
            EXPECT_FALSE(outcome.resolved);
            EXPECT_EQ(outcome.value, std::string(command) + " not allowed on this page");
        }
    }
    // The CRM page was never let through to the update server.
    for (const auto& r : server.requests()) EXPECT_EQ(r["path"], check_path);
    // Two rows are allowed, and three of the four commands ask the server. Install works from a
    // package already held and sends nothing, which gives 6 requests.
    EXPECT_EQ(server.requests().size(), 2u * 3u);  // check, download, download_and_install
    EXPECT_FALSE(call("updater:remove").handled);
    EXPECT_FALSE(call("get_printers").handled);
}

TEST_F(PageCommands, CheckDescribesTheOffer) {
    server.route(check_path, {{"status", 204}});
    auto none = call("updater:check");
    EXPECT_TRUE(none.resolved);
    EXPECT_EQ(none.value, nullptr);

    offer("\177ELF 1.8.7");
    auto found = call("updater:check");
    EXPECT_TRUE(found.resolved);
    // The offer sets no pub_date, and the page gets it as null instead of a missing field.
    EXPECT_EQ(found.value, (json{{"version", "1.8.7"},
                                 {"current_version", "1.8.6"},
                                 {"notes", "打印更快"},
                                 {"pub_date", nullptr}}));

    server.route(check_path, {{"status", 503}});
    auto failed = call("updater:check");
    EXPECT_FALSE(failed.resolved);
    EXPECT_EQ(failed.value, "the update server answered with status: 503 Service Unavailable");
}

TEST_F(PageCommands, InstallUsesTheDownloadedPackage) {
    auto nothing = call("updater:install");
    EXPECT_FALSE(nothing.resolved);
    EXPECT_EQ(nothing.value, "no update has been downloaded");

    const std::string content = "\177ELF 1.8.7";
    offer(content);
    auto downloaded = call("updater:download");
    ASSERT_TRUE(downloaded.resolved) << downloaded.value;
    EXPECT_EQ(downloaded.value["version"], "1.8.7");

    const fs::path image = work / "Merivane.AppImage";
    write_file(image, "\177ELF 1.8.6");
    // Declared outside the block so that the result outlives the changed environment, which is
    // restored before the checks.
    Outcome installed;
    {
        ScopedEnv appimage("APPIMAGE", image.string());
        // /proc/self/exe leads to the test program itself, so APPDIR names the folder that the
        // running program is in.
        ScopedEnv appdir("APPDIR", fs::read_symlink("/proc/self/exe").parent_path().string());
        installed = call("updater:install");
    }
    EXPECT_TRUE(installed.resolved) << installed.value;
    EXPECT_EQ(installed.value, nullptr);
    EXPECT_EQ(read_file(image), content);

    // Installed packages are not kept.
    EXPECT_EQ(call("updater:install").value, "no update has been downloaded");
}

TEST_F(PageCommands, DownloadAndInstallReportsFailures) {
    const std::string content = "\177ELF 1.8.7";
    offer(content);
    // Replaces only the package. The answer at check_path keeps the signature of the original
    // content, so the download succeeds and the verification fails.
    server.serve_file("/pkg", content + "tampered");
    auto outcome = call("updater:download_and_install");
    EXPECT_FALSE(outcome.resolved);
    EXPECT_EQ(outcome.value, "the package signature is not valid for the configured public key");
}

}  // namespace
}  // namespace merivane
