// The installer commands of the update contract, the Debian install command and the package
// kinds: portable, built on every platform; the file work is in installer.cpp.
#include <cstring>

#include "updater/installer.hpp"

namespace merivane {
namespace {

// The size is compared first, which keeps memcmp inside the data: an empty or cut-off package
// simply matches no signature.
bool starts_with(std::span<const std::uint8_t> data, std::string_view magic) {
    return data.size() >= magic.size() && std::memcmp(data.data(), magic.data(), magic.size()) == 0;
}

}  // namespace

// The switch has no default branch. A value outside the enumerators, such as one made by a cast,
// falls through to "unknown".
std::string_view package_kind_name(PackageKind kind) {
    switch (kind) {
        case PackageKind::nsis:
            return "nsis";
        case PackageKind::msi:
            return "msi";
        case PackageKind::appimage:
            return "appimage";
        case PackageKind::deb:
            return "deb";
    }
    return "unknown";
}

// The checks run in order and the first match decides; an empty package matches none and fails.
// The ELF magic is written with an octal escape, which ends after three digits, while a hex escape
// would swallow the E that follows as one more digit.
Result<PackageKind> detect_package_kind(std::span<const std::uint8_t> package) {
    using namespace std::string_view_literals;
    if (starts_with(package, "MZ"sv)) return PackageKind::nsis;
    if (starts_with(package, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv)) return PackageKind::msi;
    if (starts_with(package, "\177ELF"sv)) return PackageKind::appimage;
    if (starts_with(package, "!<arch>\ndebian-binary"sv)) return PackageKind::deb;
    return fail("the update package is not an installer this program knows (unknown file format)");
}

// The match is exact and case-sensitive, so "basicui" or an empty text fails and no mode is
// assumed in its place.
Result<InstallMode> parse_install_mode(std::string_view text) {
    if (text == "passive") return InstallMode::passive;
    if (text == "quiet") return InstallMode::quiet;
    if (text == "basicUi") return InstallMode::basic_ui;
    return fail("unknown install mode \"" + std::string(text) + "\"");
}

std::string windows_command_line(const std::vector<std::string>& arguments) {
    std::string line;
    for (const auto& arg : arguments) {
        if (!line.empty()) line.push_back(' ');
        // An empty argument takes the quoted path and becomes "", since it would otherwise vanish
        // from the line and shift the ones after it. An argument without blanks or quotation marks
        // is copied as it is, backslashes included.
        if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
            line += arg;
            continue;
        }
        // Backslashes are literal unless they precede a quotation mark; those are doubled, and
        // so are the ones before the closing quotation mark.
        line.push_back('"');
        // Counts the backslashes seen but not yet written, because how many to write depends on
        // the character that ends the run.
        std::size_t backslashes = 0;
        for (char c : arg) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            if (c == '"') {
                // One backslash followed by a quotation mark becomes 1 * 2 + 1 = 3 backslashes and
                // the mark: two stand for the literal backslash, the third escapes the mark.
                line.append(backslashes * 2 + 1, '\\');
            } else {
                line.append(backslashes, '\\');
            }
            backslashes = 0;
            line.push_back(c);
        }
        line.append(backslashes * 2, '\\');
        line.push_back('"');
    }
    return line;
}

std::string WindowsCommand::parameter_line() const {
    std::string line = windows_command_line(parameters);
    for (const auto& [name, value] : properties) {
        if (!line.empty()) line.push_back(' ');
        line += name;
        line.push_back('=');
        // An empty value is written as NAME="". Backslashes need no treatment here, unlike in
        // windows_command_line; only quotation marks are doubled, so --open "a b" becomes "--open
        // ""a b""".
        if (!value.empty() && value.find_first_of(" \t\"") == std::string::npos) {
            line += value;
            continue;
        }
        line.push_back('"');
        for (char c : value) {
            if (c == '"') line.push_back('"');
            line.push_back(c);
        }
        line.push_back('"');
    }
    return line;
}

// Expects nsis or msi: every kind other than msi takes the second branch, where the package file
// itself is the program.
WindowsCommand windows_install_command(PackageKind kind, const std::string& file, InstallMode mode,
                                       const std::optional<std::string>& system_root,
                                       const std::vector<std::string>& client_arguments) {
    WindowsCommand command;
    if (kind == PackageKind::msi) {
        // With a system root of C:\Windows the program is C:\Windows\System32\msiexec.exe; without
        // one, finding msiexec is left to whoever starts the command.
        command.program =
            system_root ? *system_root + "\\System32\\msiexec.exe" : std::string("msiexec.exe");
        command.parameters = {"/i", file};
        switch (mode) {
            case InstallMode::basic_ui:
                command.parameters.push_back("/qb+");
                break;
            case InstallMode::quiet:
                command.parameters.push_back("/quiet");
                break;
            case InstallMode::passive:
                command.parameters.push_back("/passive");
                break;
        }
        command.parameters.push_back("/promptrestart");
        // The client's arguments are quoted twice: here into one command line, then in
        // parameter_line as a property value. Both layers are needed, as msiexec takes off the
        // outer one and the client's runtime the inner one.
        command.properties = {{"AUTOLAUNCHAPP", "True"},
                              {"LAUNCHAPPARGS", windows_command_line(client_arguments)}};
        return command;
    }
    command.program = file;
    switch (mode) {
        case InstallMode::basic_ui:
            break;
        case InstallMode::quiet:
            command.parameters.push_back("/S");
            break;
        case InstallMode::passive:
            command.parameters.push_back("/P");
            break;
    }
    command.parameters.push_back("/UPDATE");
    // The installer takes everything after "/ARGS" as the client's command line, unchanged.
    command.parameters.push_back("/R");
    command.parameters.push_back("/ARGS");
    // These must stay last: a switch added after them would reach the client and not the
    // installer.
    command.parameters.insert(command.parameters.end(), client_arguments.begin(),
                              client_arguments.end());
    return command;
}

// The file is a list element of its own, so a blank in its path needs no quoting. It should
// contain a slash, since apt-get otherwise takes the argument for a package name. The "-y" answers
// apt-get's questions, and the lock timeout is in seconds, here ten minutes.
InstallCommand deb_install_command(const std::string& file, Privilege privilege) {
    std::vector<std::string> apt = {"install", "-y", "-o", "DPkg::Lock::Timeout=600", file};
    if (privilege == Privilege::root) return {"apt-get", apt};
    // pkexec becomes the program, so apt-get moves to the front of its arguments: pkexec
    // /usr/bin/apt-get install -y and so on.
    apt.insert(apt.begin(), "/usr/bin/apt-get");
    return {"pkexec", apt};
}

}  // namespace merivane
