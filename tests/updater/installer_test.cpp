#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "platform/process.hpp"
#include "support.hpp"
#include "updater/installer.hpp"
#include "updater/updater.hpp"

namespace merivane {
namespace {

using namespace test;

// Each test gets its own empty folder and installs straight from bytes in memory, with no server
// or signature involved.
class Install : public ::testing::Test {
  protected:
    TempDir dir;
    Update update{.version = "1.8.7", .current_version = "1.8.6"};

    Updater updater(RunningCopy copy) {
        UpdaterSettings s;
        // These tests call install() alone, so the address is never contacted; the settings still
        // have to be ones that create() accepts, because its result is dereferenced below.
        s.endpoints = {"http://127.0.0.1:1/"};
        s.pubkey = test_pubkey();
        s.install_mode = "passive";
        s.current_version = "1.8.6";
        // A real little program that records how it was started, so that the restart after a
        // Debian package can be observed.
        s.installed_program = MERIVANE_RECORD_START;
        return std::move(*Updater::create(s, std::move(copy)));
    }
};

// A client ended in the middle of a download leaves its part behind; the next start takes it
// away, but never a download that is still being written nor anything else of the folder.
TEST(AbandonedDownloads, OnlyPartsNobodyHasWrittenToForAWhileGo) {
    TempDir dir;
    struct File {
        const char* name;
        std::chrono::minutes age;
        bool stays;
    };
    // With the limit of ten minutes used below, the part of 11 minutes goes and the one of 1
    // minute stays. Age alone is not enough: the name must begin like an update and also end in
    // .part.
    const File files[] = {
        {"merivane-1.8.7-Ab12Cd.part", std::chrono::minutes(60), false},
        {"merivane-1.8.7-Ef34Gh.part", std::chrono::minutes(11), false},
        {"merivane-1.8.7-Ij56Kl.part", std::chrono::minutes(1), true},  // still being fetched
        {"merivane-1.8.7-Mn78Op.deb", std::chrono::minutes(60), true},
        {"notes.part", std::chrono::minutes(60), true},
    };
    // Taken once, so that the ages are measured from the same moment, and from the clock that file
    // times use.
    const auto now = fs::file_time_type::clock::now();
    for (const auto& file : files) {
        write_file(dir / file.name, "package bytes");
        // Comes after the writing, which sets the time to the present.
        fs::last_write_time(dir / file.name, now - file.age);
    }
    fs::create_directory(dir / "merivane-1.8.8-folder.part");

    // The count covers the two files marked as not staying.
    EXPECT_EQ(remove_abandoned_downloads(dir.path(), std::chrono::minutes(10)), 2u);
    for (const auto& file : files) EXPECT_EQ(fs::exists(dir / file.name), file.stays) << file.name;
    EXPECT_TRUE(fs::is_directory(dir / "merivane-1.8.8-folder.part"));
    // A folder that does not exist counts as having nothing to remove and is no error.
    EXPECT_EQ(remove_abandoned_downloads(dir / "never-made", std::chrono::minutes(10)), 0u);
}

TEST_F(Install, AppImageReplacesTheRunningFileAtomically) {
    const fs::path image = dir / "Merivane.AppImage";
    write_file(image, "\177ELF old program");
    // Starts without execute permission, so the mode 0755 checked below can only come from the
    // installation.
    fs::permissions(image, fs::perms::owner_read | fs::perms::owner_write);
    // The running copy is reached through a symbolic link; the file behind it is replaced.
    fs::create_symlink(image, dir / "link.AppImage");
    const std::string next = "\177ELF new program";
    // canonical() resolves the link first, so the updater is given the real file. Renaming over
    // the link's own path would put a file in place of the link and leave the old program where it
    // was.
    auto done = updater({BundleType::appimage, fs::canonical(dir / "link.AppImage")})
                    .install(update, package_bytes(next));
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(read_file(image), next);
    EXPECT_TRUE(fs::is_symlink(dir / "link.AppImage"));
    struct stat st {};
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits along with set-user-id,
    // set-group-id and sticky, so none of those may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    std::vector<std::string> names = dir.entries();
    // A folder lists its entries in no fixed order. Upper case sorts before lower case, hence the
    // order expected here; a third name would be a leftover temporary file.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Merivane.AppImage", "link.AppImage"}));
}

TEST_F(Install, FailedReplacementLeavesNoTemporaryFile) {
    // The rename cannot put a file in place of a folder.
    fs::create_directories(dir / "Merivane.AppImage/inside");
    const std::string next = "\177ELF new program";
    auto done = updater({BundleType::appimage, dir / "Merivane.AppImage"})
                    .install(update, package_bytes(next));
    ASSERT_FALSE(done);
    // The system's own reason follows the path, so only the beginning is compared.
    EXPECT_TRUE(
        done.error().text.starts_with("cannot replace " + (dir / "Merivane.AppImage").string()))
        << done.error().text;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"Merivane.AppImage"});
    EXPECT_TRUE(fs::is_directory(dir / "Merivane.AppImage/inside"));
}

TEST_F(Install, RefusesWhatThisCopyCannotInstall) {
    using namespace std::string_literals;
    const std::pair<std::string, std::string> rows[] = {
        {"\177ELF new"s,
         "the update is an AppImage, but this copy of the program does not run as an AppImage"},
        {"MZ\x90\x00"s,
         "the update is a Windows installer (nsis) and cannot be installed on Linux"},
        {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"s,
         "the update is a Windows installer (msi) and cannot be installed on Linux"},
        {"%PDF-1.7"s,
         "the update package is not an installer this program knows (unknown file format)"},
    };
    // An AppImage is refused for both kinds of copy, since neither runs as one; the other rows
    // fail whatever the running copy is.
    for (auto bundle : {BundleType::unknown, BundleType::deb}) {
        for (const auto& [bytes, error] : rows) {
            auto done = updater({bundle, {}}).install(update, package_bytes(bytes));
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().text, error);
        }
    }
    EXPECT_TRUE(dir.entries().empty());
}

// The restarted program: what it was started with, once it has run.
std::vector<std::string> wait_for_record(const fs::path& record) {
    // Waits up to 400 times 25 ms, ten seconds. The new program is not a child of this process
    // that could be waited for, so its file is the only sign of it.
    for (int i = 0; i < 400 && !fs::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::vector<std::string> lines;
    std::istringstream in(read_file(record));
    // One argument per line; an empty argument gives an empty line and still counts.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST_F(Install, AppImageIsStartedAgainWithTheSameArgumentsOnceThisProcessHasEnded) {
    const fs::path image = dir / "Merivane.AppImage";
    write_file(image, "\177ELF old program");
    // The package has to be a program that can run, because the replaced file is started
    // afterwards; the text used in the other tests could not be.
    const std::string next = read_file(MERIVANE_RECORD_START);  // a real program
    const fs::path record = dir / "started";
    ScopedEnv env("MERIVANE_RECORD_START", record.string());
    // A forked child has the same command line as this process, which the last comparison relies
    // on. The threadsafe style would start the child with extra test flags, and the new program
    // would be given those.
    GTEST_FLAG_SET(death_test_style, "fast");
    // Exit code 0 stands for two things at once: the installation succeeded and the record did not
    // exist yet while the child was alive.
    EXPECT_EXIT(
        {
            auto done = updater({BundleType::appimage, image}).install(update, package_bytes(next));
            // Still running: the new program has not been started yet.
            std::_Exit(done && !fs::exists(record) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_file(image), next);
    EXPECT_EQ(wait_for_record(record), platform::own_arguments());
}

// A stand-in for the package installer first on PATH: apt-get when the test runs as root,
// pkexec otherwise. It keeps a copy of the package and what it was given, prints a line and
// exits with `status`.
struct StandInInstaller {
    fs::path bin;
    fs::path copy;
    fs::path args;

    StandInInstaller(const fs::path& dir, int status) : bin(dir / "bin") {
        copy = dir / "installed.deb";
        args = dir / "installer-args";
        fs::create_directories(bin);
        // Only the program name is used, so the script is called whatever the real command would
        // be; "x" merely fills the place of the package.
        auto command =
            deb_install_command("x", ::geteuid() == 0 ? Privilege::root : Privilege::user);
        const fs::path script = bin / command.program;
        // Writes its arguments one per line, then runs through them so that $last ends up as the
        // package path. The copy must be made here, because the updater deletes the package once
        // the installer has ended. One line goes to stdout and one to stderr, so that a test can
        // see both in an error text.
        write_file(
            script,
            "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args.string() +
                "'\nfor a; do last=$a; done\ncp \"$last\" '" + copy.string() +
                "'\necho 'Reading package lists...'\necho 'E: the installer said no' >&2\nexit " +
                std::to_string(status) + "\n");
        // Without the execute bit the search along PATH would not accept the script.
        fs::permissions(script, fs::perms::owner_all);
    }
};

TEST_F(Install, DebianPackageIsInstalledWaitedForAndRemovedThenTheClientStarts) {
    const std::string deb = "!<arch>\ndebian-binary   0  0 0 100644 4 `\n2.0\n(the rest)";
    fs::create_directories(dir / "tmp");
    StandInInstaller installer(dir.path(), 0);
    const fs::path record = dir / "started";
    ScopedEnv path("PATH", installer.bin.string() + ":" + std::getenv("PATH"));
    ScopedEnv tmp("TMPDIR", (dir / "tmp").string());
    ScopedEnv env("MERIVANE_RECORD_START", record.string());
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            auto copy = updater({BundleType::deb, {}});
            auto done = copy.install(update, package_bytes(deb));
            std::_Exit(done && !fs::exists(record) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_file(installer.copy), deb);  // the installer had the whole package
    auto given = read_file(installer.args);
    // These two lines follow one another in both command forms; with pkexec the path of apt-get
    // merely stands before them.
    EXPECT_NE(given.find("install\n-y\n"), std::string::npos) << given;
    // Given from the private update folder, by the name apt-get takes for a package file.
    const std::string folder =
        (dir / "tmp" / ("merivane-updates-" + std::to_string(::geteuid()))).string();
    // The line break in front makes sure that the argument begins with this folder and does not
    // just contain it.
    EXPECT_NE(given.find("\n" + folder + "/merivane-1.8.7-"), std::string::npos) << given;
    EXPECT_TRUE(given.ends_with(".deb\n")) << given;
    EXPECT_EQ(files_below(dir / "tmp"), std::vector<std::string>{});  // no package file left
    EXPECT_EQ(wait_for_record(record), platform::own_arguments());
}

TEST_F(Install, RefusedOrMissingInstallerFailsWithItsReasonAndLeavesNoFile) {
    const std::string deb = "!<arch>\ndebian-binary   0  0 0 100644 4 `\n2.0\n";
    fs::create_directories(dir / "tmp");
    ScopedEnv tmp("TMPDIR", (dir / "tmp").string());
    // The same choice as in StandInInstaller, since the error texts begin with the program's name.
    const std::string program = ::geteuid() == 0 ? "apt-get" : "pkexec";
    {
        StandInInstaller installer(dir.path(), 100);
        ScopedEnv path("PATH", installer.bin.string() + ":" + std::getenv("PATH"));
        // Runs in this process, without a child: a failed installation starts no new program.
        auto done = updater({BundleType::deb, {}}).install(update, package_bytes(deb));
        ASSERT_FALSE(done);
        // The installer's stdout and stderr both end up in the reason, their lines joined by "; ",
        // so the user sees why it refused.
        EXPECT_EQ(done.error().text, program +
                                         " exited with status 100: Reading package lists...; "
                                         "E: the installer said no");
        EXPECT_EQ(files_below(dir / "tmp"), std::vector<std::string>{});
    }
    {
        // Points at a folder that was never created, so neither program is found. The block above
        // has put the old PATH back by now, as its ScopedEnv has ended.
        ScopedEnv path("PATH", (dir / "empty").string());
        auto done = updater({BundleType::deb, {}}).install(update, package_bytes(deb));
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().text, "cannot start " + program + ": No such file or directory");
        // The package is written before the installer is started, so it has to be removed on this
        // path as well.
        EXPECT_EQ(files_below(dir / "tmp"), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace merivane
