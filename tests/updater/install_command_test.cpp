// The package kinds and the installer command lines: portable, run on both builds.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "updater/installer.hpp"
#include "updater/updater.hpp"

namespace merivane {
namespace {

TEST(PackageKind, IsRecognisedByItsFirstBytes) {
    using namespace std::string_literals;
    // The s suffix keeps zero bytes inside a literal, where a plain C string would end. \177 is
    // octal because such an escape stops after three digits; \x7F would take the E of ELF as
    // another hex digit.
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
        // Has to stop the test on a mismatch, since the next line dereferences the found kind.
        ASSERT_EQ(found.has_value(), kind.has_value()) << bytes;
        if (kind) EXPECT_EQ(*found, *kind);
    }
}

// Each row gives the program and its parameters separately, because only the parameters are joined
// into a line and quoted. The program path stays bare even with a space in it.
TEST(WindowsInstallerCommand, MatchesTheInstallerSwitchesAndRestartsTheClient) {
    const std::string file = R"(C:\Users\Li Na\AppData\Local\Temp\merivane-1.8.7.exe)";
    // For an MSI the package is a parameter of msiexec, so there the space in "Li Na" calls for
    // quotation marks.
    const std::string quoted_file = '"' + file + '"';
    // The client's own arguments, carried over to the client the installer starts again.
    const std::vector<std::string> none;
    const std::vector<std::string> args = {"--after-update", "two words", R"(say "hi")"};
    struct Row {
        PackageKind kind;
        InstallMode mode;
        std::optional<std::string> root;
        std::vector<std::string> arguments;
        std::string program;
        std::string line;
    };
    // The mode picks the switch: /P, /S or none for nsis, and /passive, /quiet or /qb+ for msi.
    // The root matters only to msi, where it gives the full path of msiexec; without it the bare
    // name is used. In the row with three arguments, say "hi" first becomes "say \"hi\"" and then
    // has each quotation mark doubled. The value therefore ends in five of them: two from the
    // escaped mark, two from the closing one and one that encloses the whole value.
    const Row rows[] = {
        {PackageKind::nsis, InstallMode::passive, std::nullopt, none, file, "/P /UPDATE /R /ARGS"},
        {PackageKind::nsis, InstallMode::passive, std::nullopt, args, file,
         R"(/P /UPDATE /R /ARGS --after-update "two words" "say \"hi\"")"},
        {PackageKind::nsis, InstallMode::quiet, std::nullopt, args, file,
         R"(/S /UPDATE /R /ARGS --after-update "two words" "say \"hi\"")"},
        {PackageKind::nsis, InstallMode::basic_ui, "C:\\Windows", none, file, "/UPDATE /R /ARGS"},
        {PackageKind::msi, InstallMode::passive, "C:\\Windows", none,
         "C:\\Windows\\System32\\msiexec.exe",
         "/i " + quoted_file + R"( /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="")"},
        // msiexec encloses a value in quotation marks and doubles those inside it; the value
        // itself is the client's command line, quoted for the C runtime.
        {PackageKind::msi, InstallMode::passive, std::nullopt, args, "msiexec.exe",
         "/i " + quoted_file +
             R"( /passive /promptrestart AUTOLAUNCHAPP=True )"
             R"(LAUNCHAPPARGS="--after-update ""two words"" ""say \""hi\""""")"},
        {PackageKind::msi,
         InstallMode::quiet,
         std::nullopt,
         {"--plain"},
         "msiexec.exe",
         "/i " + quoted_file + " /quiet /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=--plain"},
        {PackageKind::msi, InstallMode::basic_ui, std::nullopt, none, "msiexec.exe",
         "/i " + quoted_file + R"( /qb+ /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="")"},
    };
    for (const auto& row : rows) {
        auto command = windows_install_command(row.kind, file, row.mode, row.root, row.arguments);
        EXPECT_EQ(command.program, row.program);
        EXPECT_EQ(command.parameter_line(), row.line);
    }
    // Each client argument stays one parameter of its own after "/ARGS".
    EXPECT_EQ(
        windows_install_command(PackageKind::nsis, file, InstallMode::passive, std::nullopt, args)
            .parameters,
        (std::vector<std::string>{"/P", "/UPDATE", "/R", "/ARGS", "--after-update", "two words",
                                  R"(say "hi")"}));
    // The names are matched with their case: "basicUi" is accepted, "Passive" is not.
    EXPECT_EQ(*parse_install_mode("passive"), InstallMode::passive);
    EXPECT_EQ(*parse_install_mode("basicUi"), InstallMode::basic_ui);
    EXPECT_FALSE(parse_install_mode("Passive"));
}

TEST(WindowsInstallerCommand, QuotesParametersForTheCRuntime) {
    // A parameter gets quotation marks when it is empty, as it would otherwise vanish from the
    // line, or when it holds a space or a quotation mark. Backslashes are doubled only in front of
    // a quotation mark. In the last row the one backslash becomes two and a third escapes the
    // mark, which gives three.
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
        // The program name "p" does not appear in the expected lines: the line holds parameters
        // alone.
        WindowsCommand command{"p", parameters, {}};
        EXPECT_EQ(command.parameter_line(), line);
    }
}

// The lock timeout lets apt-get wait up to 600 seconds for another package manager to finish
// instead of failing at once, and -y answers its questions, as nobody is at a terminal.
TEST(InstallCommand, AptGetAsRootElsePkexec) {
    auto root = deb_install_command("/tmp/m.deb", Privilege::root);
    EXPECT_EQ(root.program, "apt-get");
    EXPECT_EQ(root.arguments, (std::vector<std::string>{"install", "-y", "-o",
                                                        "DPkg::Lock::Timeout=600", "/tmp/m.deb"}));
    // pkexec gets apt-get by its full path as first argument; the arguments after it are the same
    // as for root.
    auto user = deb_install_command("/tmp/m.deb", Privilege::user);
    EXPECT_EQ(user.program, "pkexec");
    EXPECT_EQ(user.arguments, (std::vector<std::string>{"/usr/bin/apt-get", "install", "-y", "-o",
                                                        "DPkg::Lock::Timeout=600", "/tmp/m.deb"}));
}

}  // namespace
}  // namespace merivane
