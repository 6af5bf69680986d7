#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "support.hpp"
#include "updater/installer.hpp"
#include "updater/updater.hpp"

namespace merivane {
namespace {

using namespace test;

TEST(PackageKind, IsRecognisedByItsFirstBytes) {
    using namespace std::string_literals;
    const std::pair<std::string, std::optional<PackageKind>> rows[] = {
        {"MZ\x90\x00"s, PackageKind::nsis},
        {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1rest"s, PackageKind::msi},
        {"\177ELF\x02\x01"s, PackageKind::appimage},
        {"!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n"s,
         PackageKind::deb},
        {"!<arch>\ncontrol.tar"s, std::nullopt},  // an ar archive, but not a Debian package
        {"\xD0\xCF\x11\xE0"s, std::nullopt},      // cut short
        {"M"s, std::nullopt},
        {""s, std::nullopt},
        {"#!/bin/sh\n"s, std::nullopt},
        {"PK\x03\x04"s, std::nullopt},
    };
    for (const auto& [bytes, kind] : rows) {
        auto found = detect_package_kind(package_bytes(bytes));
        ASSERT_EQ(found.has_value(), kind.has_value()) << bytes;
        if (kind) EXPECT_EQ(*found, *kind);
    }
}

TEST(WindowsInstallerCommand, MatchesTheInstallerSwitches) {
    const std::string file = R"(C:\Users\Li Na\AppData\Local\Temp\merivane-1.8.7.exe)";
    struct Row {
        PackageKind kind;
        InstallMode mode;
        std::optional<std::string> root;
        std::string program;
        std::vector<std::string> parameters;
    };
    const Row rows[] = {
        {PackageKind::nsis, InstallMode::passive, std::nullopt, file, {"/P", "/UPDATE"}},
        {PackageKind::nsis, InstallMode::quiet, std::nullopt, file, {"/S", "/UPDATE"}},
        {PackageKind::nsis, InstallMode::basic_ui, "C:\\Windows", file, {"/UPDATE"}},
        {PackageKind::msi,
         InstallMode::passive,
         "C:\\Windows",
         "C:\\Windows\\System32\\msiexec.exe",
         {"/i", file, "/passive", "/promptrestart"}},
        {PackageKind::msi,
         InstallMode::passive,
         std::nullopt,
         "msiexec.exe",
         {"/i", file, "/passive", "/promptrestart"}},
        {PackageKind::msi,
         InstallMode::quiet,
         std::nullopt,
         "msiexec.exe",
         {"/i", file, "/quiet", "/promptrestart"}},
        {PackageKind::msi,
         InstallMode::basic_ui,
         std::nullopt,
         "msiexec.exe",
         {"/i", file, "/qb+", "/promptrestart"}},
    };
    for (const auto& row : rows) {
        auto command = windows_install_command(row.kind, file, row.mode, row.root);
        EXPECT_EQ(command.program, row.program);
        EXPECT_EQ(command.parameters, row.parameters);
    }
    EXPECT_EQ(
        windows_install_command(PackageKind::msi, file, InstallMode::passive, std::nullopt)
            .parameter_line(),
        R"(/i "C:\Users\Li Na\AppData\Local\Temp\merivane-1.8.7.exe" /passive /promptrestart)");
    EXPECT_EQ(*parse_install_mode("passive"), InstallMode::passive);
    EXPECT_EQ(*parse_install_mode("basicUi"), InstallMode::basic_ui);
    EXPECT_FALSE(parse_install_mode("Passive"));
}

TEST(WindowsInstallerCommand, QuotesParametersForTheCRuntime) {
    const std::pair<std::vector<std::string>, std::string> rows[] = {
        {{"/a", "b"}, "/a b"},
        {{""}, R"("")"},
        {{"a b"}, R"("a b")"},
        {{R"(C:\dir\)"}, R"(C:\dir\)"},           // no quoting needed, backslashes literal
        {{R"(C:\my dir\)"}, R"("C:\my dir\\")"},  // trailing backslash before the closing quote
        {{R"(say "hi")"}, R"("say \"hi\"")"},
        {{R"(a\"b)"}, R"("a\\\"b")"},
    };
    for (const auto& [parameters, line] : rows) {
        WindowsCommand command{"p", parameters};
        EXPECT_EQ(command.parameter_line(), line);
    }
}

class Install : public ::testing::Test {
  protected:
    TempDir dir;
    Update update{.version = "1.8.7", .current_version = "1.8.6"};

    Updater updater(RunningCopy copy) {
        UpdaterSettings s;
        s.endpoints = {"http://127.0.0.1:1/"};
        s.pubkey = test_pubkey();
        s.install_mode = "passive";
        s.current_version = "1.8.6";
        return std::move(*Updater::create(s, std::move(copy)));
    }
};

TEST_F(Install, AppImageReplacesTheRunningFileAtomically) {
    const fs::path image = dir / "Merivane.AppImage";
    write_file(image, "\177ELF old program");
    fs::permissions(image, fs::perms::owner_read | fs::perms::owner_write);
    // The running copy is reached through a symbolic link; the file behind it is replaced.
    fs::create_symlink(image, dir / "link.AppImage");
    const std::string next = "\177ELF new program";
    auto done = updater({BundleType::appimage, fs::canonical(dir / "link.AppImage")})
                    .install(update, package_bytes(next));
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(read_file(image), next);
    EXPECT_TRUE(fs::is_symlink(dir / "link.AppImage"));
    struct stat st {};
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    std::vector<std::string> names = dir.entries();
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
    for (auto bundle : {BundleType::unknown, BundleType::deb}) {
        for (const auto& [bytes, error] : rows) {
            auto done = updater({bundle, {}}).install(update, package_bytes(bytes));
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().text, error);
        }
    }
    EXPECT_TRUE(dir.entries().empty());
}

TEST_F(Install, DebianPackageIsHandedToXdgOpen) {
    // A stand-in xdg-open first on PATH records what it was given.
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "tmp");
    const fs::path marker = dir / "opened";
    write_file(dir / "bin/xdg-open", "#!/bin/sh\n[ $# -eq 1 ] || exit 2\ncp \"$1\" '" +
                                         marker.string() + ".tmp'\nprintf '%s' \"$1\" > '" +
                                         marker.string() + ".args'\nmv '" + marker.string() +
                                         ".tmp' '" + marker.string() + "'\n");
    fs::permissions(dir / "bin/xdg-open", fs::perms::owner_all);

    const std::string deb = "!<arch>\ndebian-binary   0  0 0 100644 4 `\n2.0\n(the rest)";
    {
        ScopedEnv path("PATH", (dir / "bin").string() + ":" + std::getenv("PATH"));
        ScopedEnv tmp("TMPDIR", (dir / "tmp").string());
        auto done = updater({BundleType::deb, {}}).install(update, package_bytes(deb));
        ASSERT_TRUE(done) << done.error().text;
    }
    for (int i = 0; i < 200 && !fs::exists(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(fs::exists(marker));
    EXPECT_EQ(read_file(marker), deb);
    fs::path opened = read_file(marker.string() + ".args");
    EXPECT_EQ(opened.parent_path(), dir / "tmp");
    EXPECT_TRUE(opened.filename().string().starts_with("merivane-1.8.7-"));
    EXPECT_EQ(opened.extension(), ".deb");
    EXPECT_EQ(read_file(opened), deb);  // the file stays for the package installer
}

TEST_F(Install, MissingXdgOpenFailsAndLeavesNoFile) {
    fs::create_directories(dir / "tmp");
    const std::string deb = "!<arch>\ndebian-binary   0  0 0 100644 4 `\n2.0\n";
    ScopedEnv path("PATH", (dir / "empty").string());
    ScopedEnv tmp("TMPDIR", (dir / "tmp").string());
    auto done = updater({BundleType::deb, {}}).install(update, package_bytes(deb));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text, "cannot start xdg-open: No such file or directory");
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

}  // namespace
}  // namespace merivane
