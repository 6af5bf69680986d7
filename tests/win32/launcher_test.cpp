// Starting installers and programs for real: a stand-in installer that records its arguments,
// and msiexec with a small Windows Installer package.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/folders.hpp"
#include "platform/installer_launcher.hpp"
#include "platform/process.hpp"
#include "platform/win32/installer_launcher.hpp"
#include "platform/win32/text.hpp"
#include "support.hpp"
#include "updater/installer.hpp"
// After windows.h, which it needs.
#include <objbase.h>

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
        // Started with the show state of the contract, SW_SHOW.
        EXPECT_EQ(test::read_file(installer.wstring() + L".show"), "5");
    }
}

// What the shell is handed, and the apartment of the thread that hands it: a worker thread
// that nothing set up joins a single-threaded apartment for the call and leaves it after; a
// thread already in the multithreaded apartment stays there.
TEST(InstallerLauncher, CallsTheShellInASingleThreadedApartmentWithShowState5) {
    struct Seen {
        bool called = false;
        int show = -1;
        std::wstring verb, file, parameters;
        ULONG mask = 0;
        HRESULT joining_sta = E_FAIL;  // what joining a single-threaded apartment said
    };
    // One call at a time: the threads below run one after the other.
    static Seen seen;
    auto shell = [](SHELLEXECUTEINFOW* info) -> BOOL {
        seen.called = true;
        seen.show = info->nShow;
        seen.verb = info->lpVerb ? info->lpVerb : L"";
        seen.file = info->lpFile ? info->lpFile : L"";
        seen.parameters = info->lpParameters ? info->lpParameters : L"";
        seen.mask = info->fMask;
        // S_FALSE: the thread is in a single-threaded apartment already.
        seen.joining_sta = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        if (SUCCEEDED(seen.joining_sta)) CoUninitialize();
        return TRUE;
    };
    std::thread([&] {
        seen = {};
        auto launched = win32::launch_installer_with("C:\\安装\\setup.exe", "/P /UPDATE", shell);
        EXPECT_TRUE(launched);
        EXPECT_TRUE(seen.called);
        EXPECT_EQ(seen.show, 5);
        EXPECT_EQ(seen.verb, L"open");
        EXPECT_EQ(seen.file, L"C:\\安装\\setup.exe");
        EXPECT_EQ(seen.parameters, L"/P /UPDATE");
        EXPECT_TRUE(seen.mask & SEE_MASK_NOASYNC);
        EXPECT_EQ(seen.joining_sta, S_FALSE) << "the shell was called outside an apartment";
        // Left again: this thread can join any apartment now.
        HRESULT after = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        EXPECT_EQ(after, S_OK) << "the apartment was not left";
        if (SUCCEEDED(after)) CoUninitialize();
    }).join();
    std::thread([&] {
        seen = {};
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_TRUE(win32::launch_installer_with("setup.exe", "", shell));
        EXPECT_EQ(seen.joining_sta, RPC_E_CHANGED_MODE);
        // Still in the multithreaded apartment: joining it again only counts.
        HRESULT again = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        EXPECT_EQ(again, S_FALSE);
        if (SUCCEEDED(again)) CoUninitialize();
        CoUninitialize();
    }).join();
    // A shell that fails: its error is the launch's.
    auto refusing = [](SHELLEXECUTEINFOW*) -> BOOL {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    };
    auto failed = win32::launch_installer_with("C:\\absent.exe", "", refusing);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text.starts_with("cannot start C:\\absent.exe: "))
        << failed.error().text;
    EXPECT_TRUE(failed.error().text.ends_with("(os error 2)")) << failed.error().text;
}

// The installers' folder: what an installer holds while it runs stays, and goes once it has
// let go; the folder itself stays.
TEST(InstallerLauncher, LeftoverInstallersGoOnceTheirInstallerLetsGo) {
    ScratchFolder scratch;
    const fs::path folder = scratch / "merivane-updates";
    fs::create_directories(folder / "unpacked");
    test::write_file(folder / "merivane-1.8.7-held.exe", "MZ held");
    test::write_file(folder / "merivane-1.8.7-done.msi", "done");
    test::write_file(folder / "unpacked" / "part", "p");
    // Held as a running program holds its file: no one may delete it meanwhile.
    HANDLE held = CreateFileW((folder / "merivane-1.8.7-held.exe").c_str(), GENERIC_READ,
                              FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);

    EXPECT_FALSE(remove_leftover_installers(folder, std::chrono::milliseconds(100),
                                            std::chrono::milliseconds(0)));
    EXPECT_TRUE(fs::exists(folder / "merivane-1.8.7-held.exe"));
    EXPECT_FALSE(fs::exists(folder / "merivane-1.8.7-done.msi"));
    EXPECT_FALSE(fs::exists(folder / "unpacked"));

    // The installer ends a moment later.
    std::thread ending([held] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        CloseHandle(held);
    });
    EXPECT_TRUE(remove_leftover_installers(folder, std::chrono::milliseconds(200),
                                           std::chrono::seconds(30)));
    ending.join();
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));

    // No folder yet (no update so far): nothing to do, nothing made.
    EXPECT_TRUE(remove_leftover_installers(scratch / "never-made", std::chrono::milliseconds(100),
                                           std::chrono::seconds(1)));
    EXPECT_FALSE(fs::exists(scratch / "never-made"));
    // Where the installers go: a folder of their own in the temporary folder.
    auto installers = installer_folder();
    ASSERT_TRUE(installers) << installers.error().text;
    EXPECT_EQ(*installers, *temp_folder() / L"merivane-updates");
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

TEST(RunProgram, ReturnsWhatTheProgramWrote) {
    auto said =
        run_program_for_output("cmd.exe", {"/c", "echo", "one", "&", "echo", "two", "1>&2"});
    ASSERT_TRUE(said) << said.error().text;
    EXPECT_EQ(*said, "one \r\ntwo \r\n");
    auto failed = run_program_for_output("cmd.exe", {"/c", "echo", "one", "&", "exit", "3"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "cmd.exe exited with status 3: one");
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
