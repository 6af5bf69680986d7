/*
 * Runs the whole update flow in-process against a local HTTP server, a fake shell for dialogs and
 * a sender that records the messages meant for the client. A test first sets what the server
 * answers and how the shell replies, then starts a run on an application's runtime, waits for its
 * future and compares the recorded statuses in order. The recorder and the server's log of
 * requests grow over a test, so a test that compares a second run's statuses by themselves puts in
 * a fresh recorder first. The successful replacement of an AppImage ends the process, so it runs
 * in a child whose effects are read back from disk.
 */
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>

#include "app/update_wiring.hpp"
#include "bridge/update_status.hpp"
#include "core/app.hpp"
#include "core/runtime.hpp"
#include "support.hpp"
#include "updater/minisign.hpp"
#include "updater/update_flow.hpp"

namespace merivane {
namespace {

using namespace test;
using nlohmann::json;
using Statuses = std::vector<std::pair<std::string, std::string>>;

// Compared byte for byte with the captured stderr, so the line break at the end belongs to it.
constexpr const char* kFailureLine = "[taviro] 推送 updaterStatus 失败\n";

// Keeps the order of recording and drops the message's type field, whose exact form UpdateStatus
// checks.
Statuses statuses_of(const RecordingSender& sender) {
    Statuses out;
    for (const auto& m : sender.messages()) out.emplace_back(m["data"], m["message"]);
    return out;
}

// Starts one run on the application's runtime; the future is ready when the run has ended.
std::future<void> start_flow(const AppHandle& app, SenderHandle sender) {
    // Shared between this function and the coroutine, because the function returns while the run
    // is still going on.
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    // The lambda captures nothing and takes its handles as parameters, which are kept in the
    // coroutine frame. Captures would live in the lambda object, and that is gone at the end of
    // this statement, possibly long before the coroutine resumes.
    app->runtime().spawn([](AppHandle app, SenderHandle sender,
                            std::shared_ptr<std::promise<void>> done) -> asio::awaitable<void> {
        // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
        auto report = connection_update_reporter(std::move(sender));
        co_await run_update_flow(app, std::move(report));
        // The test may drop the application as soon as it hears of the end; the last handle
        // must not go away on a runtime worker.
        app.reset();
        done->set_value();
    }(app, std::move(sender), done));
    return ended;
}

TEST(UpdateStatus, IsOneCompactMessageInNameOrder) {
    auto sender = std::make_shared<RecordingSender>();
    Runtime runtime(1);
    // The references captured here stay valid because get() below blocks until both sends have
    // ended. It also rethrows an exception from the coroutine, which would then fail the test.
    auto sent = asio::co_spawn(
        runtime.io(),
        [&]() -> asio::awaitable<void> {
            co_await send_update_status(sender, "checking", "正在检查更新…");
            // Quotation mark, backslash and line break each need a JSON escape. In the raw string
            // expected below, \n is two characters, a backslash and an n.
            co_await send_update_status(sender, "error", "检查更新失败: bad \"answer\"\\\n");
        },
        asio::use_future);
    sent.get();
    auto texts = sender->texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0],
              "{\"data\":\"checking\",\"message\":\"正在检查更新…\",\"type\":\"updaterStatus\"}");
    EXPECT_EQ(
        texts[1],
        R"({"data":"error","message":"检查更新失败: bad \"answer\"\\\n","type":"updaterStatus"})");
    EXPECT_EQ(json::parse(texts[1])["message"], "检查更新失败: bad \"answer\"\\\n");
}

// GoogleTest builds a new fixture for each test, so no server, folder or recorded status carries
// over. Members are destroyed in reverse order: the handles in apps go first, while the server and
// the folder still exist.
class Flow : public ::testing::Test {
  protected:
    UpdateServer server;
    TempDir work;
    // What the endpoint template in make_app() becomes for this build: target linux, arch x86_64,
    // current version 1.8.6. The answers are routed under this exact path.
    const std::string check_path = "/updates/linux/x86_64/1.8.6";
    std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>(DialogAnswer::no);
    std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
    // Applications made by the test live until its end, so that no runtime is stopped from
    // one of its own workers.
    std::vector<AppHandle> apps;

    // The application takes the shell that is set at this moment, so a test that wants another one
    // must replace it before this call.
    AppHandle make_app(AppConfig config) {
        apps.push_back(std::make_shared<App>(std::move(config), shell));
        return apps.back();
    }
    AppHandle make_app() {
        return make_app(
            test_config(server.url("/updates/{{target}}/{{arch}}/{{current_version}}")));
    }

    // Returns what the fixture's own recorder holds, even when the run was given another sender.
    // The wait is an EXPECT because ASSERT macros cannot be used in a function that returns a
    // value.
    Statuses run(const AppHandle& app, SenderHandle to) {
        auto ended = start_flow(app, std::move(to));
        EXPECT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        return statuses_of(*sender);
    }
    // Makes a new application for each call, so two runs in one test have the server, the files
    // and the current shell in common, but no runtime.
    Statuses run() { return run(make_app(), sender); }

    // Offers version 1.8.7 whose download is `content` with `signature` (base64).
    void offer(const std::string& content, const std::string& signature) {
        server.serve_file("/pkg", content);
        // The nested form of an answer, with one entry per platform; NoNewerVersionIsLatest also
        // uses the flat form, with url and signature at the top.
        offer_answer(
            json{{"version", "1.8.7"},
                 {"platforms",
                  {{"linux-x86_64", {{"url", server.url("/pkg")}, {"signature", signature}}}}}});
    }
    // A later call takes the place of the earlier answer. Tests use this to change the answer
    // between runs.
    void offer_answer(const json& answer) {
        server.route(check_path, {{"status", 200}, {"body", answer.dump()}});
    }
    // The file in the work folder is only the signing tool's input and is overwritten by the next
    // call; what the server offers is passed separately to offer().
    std::string sign(const std::string& content, const std::string& key = "test.key") {
        write_file(work / "package", content);
        return sign_file(work / "package", key);
    }
    std::size_t downloads() const {
        std::size_t n = 0;
        // The comparison gives 0 or 1, so the sum is the number of requests for the package.
        for (const auto& r : server.requests()) n += r["path"] == "/pkg";
        return n;
    }
};

const std::pair<std::string, std::string> kChecking{"checking", "正在检查更新…"};
// The version in this text is the one offer() announces; the two have to change together.
const std::pair<std::string, std::string> kAvailable{"available", "发现新版本 v1.8.7"};
const std::pair<std::string, std::string> kDownloaded{"downloaded", "更新包已下载完成"};
const std::pair<std::string, std::string> kCancelled{"cancelled", "用户选择稍后安装"};

// Covers both ways a server can say there is nothing new: status 204, and an answer whose version
// is the running one.
TEST_F(Flow, NoNewerVersionIsLatest) {
    server.route(check_path, {{"status", 204}});
    EXPECT_EQ(run(), (Statuses{kChecking, {"latest", "当前已是最新版本"}}));
    // An answer offering the running version is no update either.
    offer("\177ELF", sign("\177ELF"));
    // Replaces the answer offer() has just set. The run is expected to stop at the version
    // comparison, so a signature that could not be verified does no harm here.
    offer_answer({{"version", "1.8.6"}, {"url", server.url("/pkg")}, {"signature", "x"}});
    // Without a new recorder the two statuses of the first run would stand before those of the
    // second.
    sender = std::make_shared<RecordingSender>();
    EXPECT_EQ(run(), (Statuses{kChecking, {"latest", "当前已是最新版本"}}));
    EXPECT_TRUE(shell->questions().empty());
}

// The port differs from run to run and the message goes on with the URL, so only the beginning of
// the error text is compared.
TEST_F(Flow, UnreachableEndpointFailsTheCheck) {
    auto app = make_app(test_config("http://127.0.0.1:" + std::to_string(closed_port()) +
                                    "/updates/{{target}}/{{arch}}/{{current_version}}"));
    auto statuses = run(app, sender);
    // ASSERT rather than EXPECT, because the lines below index into the list.
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0], kChecking);
    EXPECT_EQ(statuses[1].first, "error");
    EXPECT_TRUE(statuses[1].second.starts_with("检查更新失败: error sending request for url"))
        << statuses[1].second;
}

// Bad settings show up only after "checking" has been sent, and under a prefix of their own, not
// the one for a failed check.
TEST_F(Flow, BrokenSettingsMeanNoUpdateService) {
    auto config = test_config(server.url("/u"));
    config.update_pubkey = "bm90IGEga2V5";
    EXPECT_EQ(run(make_app(config), sender),
              (Statuses{kChecking,
                        {"error",
                         "更新服务不可用: invalid public key: expected an untrusted comment "
                         "line and a key line"}}));
}

TEST_F(Flow, IncompleteAnswersFailTheCheckWithTheirTexts) {
    const std::string url = server.url("/pkg");
    // nlohmann::json turns a braced list into an object when each element is a pair beginning with
    // a string; otherwise it becomes an array. The first row has complete entries, but for Windows
    // alone, so on Linux it counts as having no url. That field is reported first although the
    // signature is missing too.
    const std::pair<json, std::string> rows[] = {
        {{{"version", "1.8.7"},
          {"platforms",
           {{"windows-x86_64", {{"url", url}, {"signature", "s"}}},
            {"windows-x86_64-nsis", {{"url", url}, {"signature", "s"}}}}}},
         "the `url` field was not set on the updater response"},
        {{{"version", "1.8.7"}, {"signature", "s"}},
         "the `url` field was not set on the updater response"},
        {{{"version", "1.8.7"}, {"url", url}},
         "the `signature` field was not set on the updater response"},
    };
    for (const auto& [answer, text] : rows) {
        offer_answer(answer);
        sender = std::make_shared<RecordingSender>();
        // No "available" status is expected: an answer without its url or signature fails the
        // check before the version is announced.
        EXPECT_EQ(run(), (Statuses{kChecking, {"error", "检查更新失败: " + text}}));
    }
}

// The fixture's shell answers No, so the run ends with "cancelled" after a complete and verified
// download.
TEST_F(Flow, NewerVersionIsDownloadedAndTheUserAsked) {
    const std::string content = "\177ELF version 1.8.7";
    offer(content, sign(content));
    EXPECT_EQ(run(), (Statuses{kChecking, kAvailable, kDownloaded, kCancelled}));
    auto questions = shell->questions();
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].title, "应用程序更新");
    EXPECT_EQ(questions[0].text, "新版本 v1.8.7 已经下载完成，是否立即安装并重启应用程序？");
    EXPECT_FALSE(shell->closed());

    // Nothing was kept: the next request downloads the package again.
    sender = std::make_shared<RecordingSender>();
    EXPECT_EQ(run(), (Statuses{kChecking, kAvailable, kDownloaded, kCancelled}));
    // One request from each of the two runs.
    EXPECT_EQ(downloads(), 2u);
}

TEST_F(Flow, UnverifiedPackagesAreNeverKept) {
    const std::string content = "\177ELF version 1.8.7";
    const std::string good = sign(content);
    std::string edited = *decode_base64(good);
    // The signed line, not the untrusted comment above it (whose name contains the same words).
    const std::string trusted = "\ntrusted comment: ";
    // Nine characters of the trusted comment give way to eleven. The signature lines stay as they
    // were, so the package itself still verifies and only the signature over the comment fails.
    edited.replace(edited.find(trusted) + trusted.size(), 9, "timestamp:2");

    struct Row {
        const char* name;
        std::string served;
        std::string signature;
        std::string error;
    };
    // Each row breaks one link: the key, the package bytes, the trusted comment, or the form of
    // the signature text. The error is a beginning only, since the first one goes on with a key
    // id.
    const Row rows[] = {
        {"another key", content, sign(content, "other.key"), "the package was signed with key "},
        {"tampered package", content + "!", good,
         "the package signature is not valid for the configured public key"},
        {"edited trusted comment", content, base64(edited),
         "the trusted comment of the package signature is not valid"},
        {"unreadable signature", content, "c2lnbmF0dXJl",
         "invalid signature: expected four lines beginning with an untrusted comment"},
    };
    // Were a package installed, it would replace this AppImage: the process runs as one, the
    // user says Yes, and the temporary folder is a fresh one.
    TempDir appimage_dir;
    write_file(appimage_dir / "Merivane.AppImage", "\177ELF old");
    const fs::path temp = work / "tmp";
    fs::create_directories(temp);
    ScopedEnv appimage("APPIMAGE", (appimage_dir / "Merivane.AppImage").string());
    // Together with APPIMAGE this makes the process count as running from an AppImage: the test
    // program lies in the folder given as the mount point.
    ScopedEnv appdir("APPDIR", fs::read_symlink("/proc/self/exe").parent_path().string());
    ScopedEnv tmp("TMPDIR", temp.string());
    // Has to be set before run(), which passes the shell to the new application.
    shell = std::make_shared<FakeShell>(DialogAnswer::yes);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        offer(row.served, row.signature);
        sender = std::make_shared<RecordingSender>();
        auto statuses = run();
        // The error takes the place of "downloaded", so an unverified package never gets as far as
        // the question.
        ASSERT_EQ(statuses.size(), 3u);
        EXPECT_EQ(statuses[0], kChecking);
        EXPECT_EQ(statuses[1], kAvailable);
        EXPECT_EQ(statuses[2].first, "error");
        EXPECT_TRUE(statuses[2].second.starts_with("下载更新失败: " + row.error))
            << statuses[2].second;
    }
    // The shell would have said Yes, so a single question would have led on to an installation.
    EXPECT_TRUE(shell->questions().empty());
    EXPECT_EQ(files_below(temp), std::vector<std::string>{});
    EXPECT_EQ(appimage_dir.entries(), std::vector<std::string>{"Merivane.AppImage"});
    EXPECT_EQ(read_file(appimage_dir / "Merivane.AppImage"), "\177ELF old");
}

TEST_F(Flow, FailedDownloadShowsTheStatus) {
    offer("\177ELF", sign("\177ELF"));
    // Overrides the package offer() has just served; the check still succeeds and only the
    // download meets the 404.
    server.route("/pkg", {{"status", 404}});
    EXPECT_EQ(
        run(),
        (Statuses{kChecking,
                  kAvailable,
                  {"error", "下载更新失败: Download request failed with status: 404 Not Found"}}));
}

TEST_F(Flow, YesWithAPackageThisCopyCannotInstallReportsTheError) {
    shell = std::make_shared<FakeShell>(DialogAnswer::yes);
    // The first two bytes, MZ, make this a Windows installer. Its signature is valid, so the run
    // passes the download and the question and is refused only at the installation.
    const std::string content = "MZ windows installer";
    offer(content, sign(content));
    EXPECT_EQ(run(), (Statuses{kChecking,
                               kAvailable,
                               kDownloaded,
                               {"installing", "正在安装更新…"},
                               {"error",
                                "安装更新失败: the update is a Windows installer (nsis) "
                                "and cannot be installed on Linux"}}));
    ASSERT_EQ(shell->errors().size(), 1u);  // the message box, and the client goes on
    EXPECT_EQ(shell->errors()[0].title, "应用程序更新");
    EXPECT_EQ(shell->errors()[0].text,
              "安装更新失败: the update is a Windows installer (nsis) and cannot be installed on "
              "Linux");
    EXPECT_FALSE(shell->closed());
}

TEST_F(Flow, YesReplacesTheAppImageAndExits) {
    const std::string content = "\177ELF version 1.8.7";
    offer(content, sign(content));
    const fs::path image = work / "Merivane.AppImage";
    write_file(image, "\177ELF version 1.8.6");
    shell = std::make_shared<FakeShell>(DialogAnswer::yes);
    // The shell closes in the child process, whose memory the test cannot see, so the closing has
    // to leave a file.
    shell->close_marker = work / "closed";
    // This process counts as running from an AppImage mounted at its own folder.
    ScopedEnv appimage("APPIMAGE", image.string());
    ScopedEnv appdir("APPDIR", fs::read_symlink("/proc/self/exe").parent_path().string());
    // In the fast style the child is forked right here and keeps the fixture's folder and server
    // address. The threadsafe style would run the test from its start in a new process, with a
    // server and a folder of its own.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The application is made inside the statement because threads do not survive a fork: a
    // runtime started earlier would have no workers in the child. Exit code 0 comes from the flow
    // itself, 3 would mean that it returned.
    EXPECT_EXIT(
        {
            start_flow(make_app(), sender).wait();
            std::_Exit(3);  // not reached when the flow ends the process
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_file(image), content);
    EXPECT_EQ(read_file(work / "closed"), "closed");
}

TEST_F(Flow, ClosedConnectionLogsEachStatusAndTheRunGoesOn) {
    const std::string content = "\177ELF version 1.8.7";
    offer(content, sign(content));
    auto closed = std::make_shared<RecordingSender>(RecordingSender::Mode::fail);
    ::testing::internal::CaptureStderr();
    // Returns only after the run has ended, so the lines are complete when the capture stops. The
    // result is not used, as the fixture's recorder took no part.
    run(make_app(), closed);
    std::string lines = ::testing::internal::GetCapturedStderr();
    // checking, available, downloaded, cancelled: four statuses, four lines, and the dialog
    // was still shown.
    std::string expected;
    for (int i = 0; i < 4; ++i) expected += kFailureLine;
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(shell->questions().size(), 1u);
}

TEST_F(Flow, OpenDialogsHoldNoRuntimeWorker) {
    const std::string content = "\177ELF version 1.8.7";
    offer(content, sign(content));
    shell->hold_dialogs();
    // One application for all four runs, so they compete for the same workers.
    auto app = make_app();
    // More runs wait at their dialogs than the runtime has workers.
    std::vector<std::future<void>> runs;
    for (int i = 0; i < 3; ++i) runs.push_back(start_flow(app, sender));
    // Waits at most 400 times 25 ms, ten seconds, for the three dialogs.
    for (int i = 0; i < 400 && shell->open_dialogs() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_EQ(shell->open_dialogs(), 3u);

    // The runtime still serves: another run on the same connection goes all the way through.
    server.route(check_path, {{"status", 204}});
    auto other = std::make_shared<RecordingSender>();
    auto quick = start_flow(app, other);
    EXPECT_EQ(quick.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(statuses_of(*other), (Statuses{kChecking, {"latest", "当前已是最新版本"}}));

    // The three runs went on side by side on one connection and each ends when answered.
    EXPECT_EQ(statuses_of(*sender).size(), 9u);
    shell->release_dialogs();
    for (auto& r : runs) EXPECT_EQ(r.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto statuses = statuses_of(*sender);
    ASSERT_EQ(statuses.size(), 12u);
    // Nine statuses were recorded before the dialogs were released, so the last three are the
    // answers, in whichever order the runs ended. The size check above keeps the iterator
    // arithmetic in range.
    Statuses tail(statuses.end() - 3, statuses.end());
    EXPECT_EQ(tail, (Statuses{kCancelled, kCancelled, kCancelled}));
}

}  // namespace
}  // namespace merivane
