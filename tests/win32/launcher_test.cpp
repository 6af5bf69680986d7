// Starting installers and programs for real: a stand-in installer that records its arguments,
// and msiexec with a small Windows Installer package.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/folders.hpp"
#include "platform/installer_launcher.hpp"
#include "platform/process.hpp"
#include "platform/win32/text.hpp"
#include "support.hpp"
#include "updater/installer.hpp"

namespace merivane::platform {
namespace {

namespace fs = std::filesystem;
using test::ScratchFolder;

// Copies the stand-in installer to `path` and returns where its record will appear.
// Paths cross the portable code as UTF-8.
std::string utf8(const fs::path& path) { return win32::narrow(path.wstring()); }

fs::path place_recorder(const fs::path& path) {
    fs::copy_file(test::executable_folder() / "win_record_args.exe", path);
    return path.wstring() + L".args";
}

TEST(InstallerLauncher, StartsTheNsisInstallerWithTheContractsSwitches) {
    ScratchFolder scratch;
    struct Case {
        InstallMode mode;
        std::vector<std::string> arguments;
    };
    // The installer hands everything after "/ARGS" to the client it starts again, so each of
    // the client's arguments must arrive whole.
    const std::vector<std::string> client = {"--after-update", "two words", "say \"hi\""};
    const Case cases[] = {
        {InstallMode::passive, {"/P", "/UPDATE", "/R", "/ARGS"}},
        {InstallMode::quiet, {"/S", "/UPDATE", "/R", "/ARGS"}},
        {InstallMode::basic_ui, {"/UPDATE", "/R", "/ARGS"}},
    };
    int round = 0;
    for (const auto& c : cases) {
        // A folder with a blank and a Chinese name, as a user's temporary folder may have.
        fs::path folder = scratch / (L"更新 " + std::to_wstring(++round));
        fs::create_directories(folder);
        fs::path installer = folder / "Merivane_1.8.7_x64-setup.exe";
        fs::path record = place_recorder(installer);
        auto command = windows_install_command(PackageKind::nsis, utf8(installer), c.mode,
                                               std::nullopt, client);
        auto launched = launch_installer(command.program, command.parameter_line());
        ASSERT_TRUE(launched) << launched.error().text;
        auto recorded = test::wait_for_file(record, std::chrono::seconds(60));
        ASSERT_TRUE(recorded) << "the installer did not start";
        auto expected = c.arguments;
        expected.insert(expected.end(), client.begin(), client.end());
        EXPECT_EQ(test::lines_of(*recorded), expected);
    }
}

TEST(StartProgram, PassesEveryArgumentUnchanged) {
    ScratchFolder scratch;
    fs::path program = scratch / L"记录 args.exe";
    fs::path record = place_recorder(program);
    // A Chinese name checks that the whole command line travels as UTF-16.
    const std::vector<std::string> arguments = {
        "plain", "with blank", "quote\"inside", "trailing\\", "back\\\\slashes\\\"", "", "中文"};
    auto started = start_program(utf8(program), arguments);
    ASSERT_TRUE(started) << started.error().text;
    auto recorded = test::wait_for_file(record, std::chrono::seconds(60));
    ASSERT_TRUE(recorded);
    EXPECT_EQ(test::lines_of(*recorded), arguments);

    auto missing = start_program(utf8(scratch / "absent.exe"), {});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text.starts_with("cannot start ")) << missing.error().text;
}

TEST(RunProgram, WaitsAndReportsTheExitStatusWithTheProgramsLastWords) {
    auto done = run_program("cmd.exe", {"/c", "exit", "0"});
    EXPECT_TRUE(done) << done.error().text;
    // Standard output and error both count; only the last lines are kept.
    auto failed = run_program("cmd.exe", {"/c", "echo", "one", "&", "echo", "two", "&", "echo",
                                          "three", "1>&2", "&", "echo", "four", "&", "exit", "3"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "cmd.exe exited with status 3: two; three; four");
    auto missing = run_program("merivane-absent-program.exe", {});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text.starts_with("cannot start merivane-absent-program.exe: "))
        << missing.error().text;
}

TEST(OwnProcess, KnowsItsProgramAndArguments) {
    EXPECT_EQ(running_executable().filename(), fs::path("win_platform_tests.exe"));
    // ctest starts this program with a test filter.
    auto arguments = own_arguments();
    EXPECT_TRUE(std::ranges::any_of(
        arguments, [](const std::string& a) { return a.starts_with("--gtest_filter="); }));
    // No program may restart this one after it ends: the installers do that on Windows.
    EXPECT_FALSE(start_program_after_exit("cmd.exe", {}));
}

// msiexec under wine installs a package built with wixl (msitools) at build time; the package
// puts one file into the user's local application data.
TEST(InstallerLauncher, StartsMsiexecWithTheContractsCommandLine) {
    auto package = test::env("MERIVANE_TEST_MSI");
    if (!package) GTEST_SKIP() << "no test .msi was built (wixl is missing)";
    auto local = test::env("LOCALAPPDATA");
    ASSERT_TRUE(local);
    fs::path installed = fs::path(*local) / "MerivaneMsiTest" / "installed.txt";
    std::error_code ec;
    fs::remove_all(installed.parent_path(), ec);

    ScratchFolder scratch;
    fs::path copy = scratch / "Merivane_1.8.7_x64_zh-CN.msi";
    fs::copy_file(*package, copy);
    // msiexec takes the properties that ask for the client to be started again.
    auto command =
        windows_install_command(PackageKind::msi, utf8(copy), InstallMode::quiet,
                                test::env("SystemRoot"), {"--after-update", "two words"});
    EXPECT_EQ(command.parameters,
              (std::vector<std::string>{"/i", utf8(copy), "/quiet", "/promptrestart"}));
    auto launched = launch_installer(command.program, command.parameter_line());
    ASSERT_TRUE(launched) << launched.error().text;
    auto content = test::wait_for_file(installed, std::chrono::seconds(120));
    ASSERT_TRUE(content) << "msiexec did not install the package";
    EXPECT_EQ(*content, "installed by msiexec\n");
}

}  // namespace
}  // namespace merivane::platform
