// The end of an update run on Windows: the question is a real message box under Xvfb, answered
// by xdotool ("n", then "y", "y"; see run_under_wine.py), and Yes starts the downloaded
// installer with the update contract's command line.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/update_wiring.hpp"
#include "core/app.hpp"
#include "core/config.hpp"
#include "platform/process.hpp"
#include "platform/win32/text.hpp"
#include "support.hpp"
#include "updater/installer.hpp"
#include "updater/update_flow.hpp"
#include "updater/updater.hpp"

namespace merivane {
namespace {

namespace fs = std::filesystem;
using test::ScratchFolder;
using Statuses = std::vector<std::pair<std::string, std::string>>;

// Records every status message of a run.
class RecordingSender : public ConnectionSender {
  public:
    asio::awaitable<Result<void>> send_text(std::string text) override {
        auto message = nlohmann::json::parse(text);
        std::lock_guard lock(m_mutex);
        m_statuses.emplace_back(message["data"], message["message"]);
        co_return Result<void>{};
    }
    Statuses statuses() const {
        std::lock_guard lock(m_mutex);
        return m_statuses;
    }

  private:
    mutable std::mutex m_mutex;
    Statuses m_statuses;
};

// A shell without windows. Its own Yes/No question must never be asked on Windows: the native
// message box is.
class WindowlessShell : public WindowShell {
  public:
    Result<void> run_on_ui(std::function<void()> step) override {
        step();
        return {};
    }
    bool has_window(const std::string&) override { return false; }
    Result<void> create_window(const WindowOptions&) override { return fail("no windows"); }
    DialogAnswer ask_yes_no(const std::string&, const std::string&) override {
        std::lock_guard lock(m_mutex);
        ++m_shell_questions;
        return DialogAnswer::yes;
    }
    void show_error(const std::string& title, const std::string& text) override {
        std::lock_guard lock(m_mutex);
        m_errors.push_back(title + "|" + text);
    }
    void close_all_windows() override {}

    std::vector<std::string> errors() const {
        std::lock_guard lock(m_mutex);
        return m_errors;
    }
    int shell_questions() const {
        std::lock_guard lock(m_mutex);
        return m_shell_questions;
    }

  private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_errors;
    int m_shell_questions = 0;
};

std::vector<fs::path> entries_of(const fs::path& folder) {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path());
    return names;
}

// What the installation left in the temporary folder `temp`: installers go into a folder of
// their own there, and nothing else may appear.
std::vector<fs::path> installers_in(const fs::path& temp) {
    for (const auto& entry : entries_of(temp))
        EXPECT_EQ(entry.filename(), fs::path(kInstallerFolderName)) << "left in the temp folder";
    fs::path folder = temp / fs::path(kInstallerFolderName);
    return fs::is_directory(folder) ? entries_of(folder) : std::vector<fs::path>{};
}

class UpdateConfirmation : public ::testing::Test {
  protected:
    // The installer package lands in the temporary folder: a scratch folder of its own here.
    // A death test's child runs the test again in a new process; it uses its parent's folder,
    // handed over in the environment.
    static constexpr const wchar_t* kHandedOver = L"MERIVANE_TEST_INSTALL_TEMP";
    std::optional<ScratchFolder> scratch;
    fs::path temp;
    std::shared_ptr<WindowlessShell> shell = std::make_shared<WindowlessShell>();
    std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();

    std::wstring saved_tmp = variable(L"TMP");
    std::wstring saved_temp = variable(L"TEMP");

    static std::wstring variable(const wchar_t* name) {
        wchar_t value[MAX_PATH] = {};
        DWORD length = GetEnvironmentVariableW(name, value, MAX_PATH);
        return length < MAX_PATH ? std::wstring(value, length) : std::wstring();
    }

    void SetUp() override {
        wchar_t inherited[MAX_PATH] = {};
        if (GetEnvironmentVariableW(kHandedOver, inherited, MAX_PATH) > 0) {
            temp = inherited;
        } else {
            scratch.emplace();
            temp = *scratch / L"临时 temp";
            fs::create_directories(temp);
            SetEnvironmentVariableW(kHandedOver, temp.wstring().c_str());
        }
    }
    void TearDown() override {
        SetEnvironmentVariableW(kHandedOver, nullptr);
        // Wine shows the next box in the same window: the answering side must see this box
        // go before the next test shows its own.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }

    // Runs the question and the installation of version 1.8.7 whose package is `package`, as
    // the update facility does on Windows, and waits until the run has ended.
    // `system_root`, when given, is the system folder the installation looks for msiexec in.
    Statuses confirm(const std::string& package, const char* system_root = nullptr) {
        // Only while the run goes: GoogleTest's own temporary files cannot take the folder's
        // Chinese name.
        std::wstring folder = temp.wstring() + L"\\";
        SetEnvironmentVariableW(L"TMP", folder.c_str());
        SetEnvironmentVariableW(L"TEMP", folder.c_str());
        auto statuses = run_confirmation(package, system_root);
        SetEnvironmentVariableW(L"TMP", saved_tmp.c_str());
        SetEnvironmentVariableW(L"TEMP", saved_temp.c_str());
        return statuses;
    }

    Statuses run_confirmation(const std::string& package, const char* system_root) {
        auto config = builtin_config();
        EXPECT_TRUE(config);
        auto app = std::make_shared<App>(*config, shell);
        auto done = std::make_shared<std::promise<void>>();
        auto ended = done->get_future();
        // Only the installation sees another system folder: wine's message box before it
        // needs the real one.
        std::function<Result<void>()> install = [package, system_root] {
            const std::string saved_root = test::env("SYSTEMROOT").value_or("");
            if (system_root) _putenv_s("SYSTEMROOT", system_root);
            auto started = start_windows_installer(*detect_package_kind(package_bytes(package)),
                                                   "1.8.7", package_bytes(package),
                                                   InstallMode::passive, platform::own_arguments());
            if (system_root) _putenv_s("SYSTEMROOT", saved_root.c_str());
            return started;
        };
        app->runtime().spawn([](AppHandle app, SenderHandle sender,
                                std::function<Result<void>()> install,
                                std::shared_ptr<std::promise<void>> done) -> asio::awaitable<void> {
            // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
            auto report = connection_update_reporter(sender);
            co_await confirm_and_install(app, std::move(report), "1.8.7", std::move(install));
            app.reset();
            done->set_value();
        }(app, sender, install, done));
        EXPECT_EQ(ended.wait_for(std::chrono::seconds(120)), std::future_status::ready);
        return sender->statuses();
    }

    static std::string recorder_bytes() {
        return test::read_file(test::executable_folder() / "win_record_args.exe");
    }
};

TEST_F(UpdateConfirmation, NoStartsNothingAndWritesNothing) {
    EXPECT_EQ(confirm(recorder_bytes()), (Statuses{{"cancelled", "用户选择稍后安装"}}));
    EXPECT_EQ(shell->shell_questions(), 0);  // the message box asked, not the shell
    EXPECT_TRUE(entries_of(temp).empty());
    EXPECT_TRUE(installers_in(temp).empty());
}

TEST_F(UpdateConfirmation, YesWithAnInstallerThatCannotStartReportsItAndKeepsNoFile) {
    // A Windows Installer package (by its first bytes) whose msiexec cannot be found.
    auto statuses = confirm("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 package", "C:\\merivane-nowhere");
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0], (std::pair<std::string, std::string>{"installing", "正在安装更新…"}));
    EXPECT_EQ(statuses[1].first, "error");
    EXPECT_TRUE(statuses[1].second.starts_with(
        "安装更新失败: cannot start C:\\merivane-nowhere\\System32\\msiexec.exe: "))
        << statuses[1].second;
    ASSERT_EQ(shell->errors().size(), 1u);  // shown, and the client goes on
    EXPECT_EQ(shell->errors()[0], "应用程序更新|" + statuses[1].second);
    EXPECT_TRUE(installers_in(temp).empty());
}

TEST_F(UpdateConfirmation, YesStartsTheInstallerWithTheContractsCommandLineAndEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A death test's child runs with arguments of its own; it leaves them beside its folder.
    const fs::path child_arguments = temp.parent_path() / "child-arguments";
    EXPECT_EXIT(
        {
            std::string lines;
            for (const auto& argument : platform::own_arguments()) lines += argument + "\n";
            test::write_file(child_arguments, lines);
            confirm(recorder_bytes());
            std::_Exit(3);  // not reached when the run ends the process
        },
        ::testing::ExitedWithCode(0), "");
    // The package was written as merivane-1.8.7-<random>.exe into the installers' folder and
    // started from there.
    std::optional<std::string> recorded;
    std::vector<fs::path> installers = installers_in(temp);
    for (const auto& entry : installers) {
        std::wstring name = entry.filename().wstring();
        if (name.starts_with(L"merivane-1.8.7-") && name.ends_with(L".exe"))
            recorded = test::wait_for_file(entry.wstring() + L".args", std::chrono::seconds(60));
    }
    ASSERT_TRUE(recorded) << "the installer did not start";
    // The installer starts the client again, with the arguments the client had.
    std::vector<std::string> expected = {"/P", "/UPDATE", "/R", "/ARGS"};
    auto client = test::lines_of(test::read_file(child_arguments));
    ASSERT_FALSE(client.empty());
    expected.insert(expected.end(), client.begin(), client.end());
    EXPECT_EQ(test::lines_of(*recorded), expected);

    // The client's next start removes what the installer no longer holds.
    EXPECT_TRUE(remove_leftover_installers(temp / fs::path(kInstallerFolderName),
                                           std::chrono::milliseconds(500),
                                           std::chrono::seconds(30)));
    EXPECT_TRUE(installers_in(temp).empty());
}

}  // namespace
}  // namespace merivane
