#include "updater/installer.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace merivane {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

bool starts_with(std::span<const std::uint8_t> data, std::string_view magic) {
    return data.size() >= magic.size() && std::memcmp(data.data(), magic.data(), magic.size()) == 0;
}

Result<void> write_all(int fd, std::span<const std::uint8_t> content) {
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Writes, flushes and sets the mode of a freshly created temporary file, then closes it.
Result<void> fill_file(int fd, std::span<const std::uint8_t> content, mode_t mode) {
    auto written = write_all(fd, content);
    if (!written) {
        ::close(fd);
        return written;
    }
    if (::fsync(fd) != 0 || ::fchmod(fd, mode) != 0) {
        int err = errno;
        ::close(fd);
        return fail(errno_text(err));
    }
    if (::close(fd) != 0) return fail(errno_text(errno));
    return {};
}

}  // namespace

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

Result<PackageKind> detect_package_kind(std::span<const std::uint8_t> package) {
    using namespace std::string_view_literals;
    if (starts_with(package, "MZ"sv)) return PackageKind::nsis;
    if (starts_with(package, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv)) return PackageKind::msi;
    if (starts_with(package, "\177ELF"sv)) return PackageKind::appimage;
    if (starts_with(package, "!<arch>\ndebian-binary"sv)) return PackageKind::deb;
    return fail("the update package is not an installer this program knows (unknown file format)");
}

Result<InstallMode> parse_install_mode(std::string_view text) {
    if (text == "passive") return InstallMode::passive;
    if (text == "quiet") return InstallMode::quiet;
    if (text == "basicUi") return InstallMode::basic_ui;
    return fail("unknown install mode \"" + std::string(text) + "\"");
}

std::string WindowsCommand::parameter_line() const {
    std::string line;
    for (const auto& arg : parameters) {
        if (!line.empty()) line.push_back(' ');
        if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
            line += arg;
            continue;
        }
        // Backslashes are literal unless they precede a quotation mark; those are doubled, and
        // so are the ones before the closing quotation mark.
        line.push_back('"');
        std::size_t backslashes = 0;
        for (char c : arg) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            if (c == '"') {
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

WindowsCommand windows_install_command(PackageKind kind, const std::string& file, InstallMode mode,
                                       const std::optional<std::string>& system_root) {
    WindowsCommand command;
    if (kind == PackageKind::msi) {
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
    return command;
}

Result<void> replace_file_atomically(const std::filesystem::path& target,
                                     std::span<const std::uint8_t> content) {
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    std::string pattern = (folder / ("." + target.filename().string() + ".update-XXXXXX")).string();
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        return fail("cannot create a temporary file in " + folder.string() + ": " +
                    errno_text(errno));
    if (auto filled = fill_file(fd, content, 0755); !filled) {
        ::unlink(pattern.c_str());
        return fail("cannot write " + pattern + ": " + filled.error().text);
    }
    if (::rename(pattern.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(pattern.c_str());
        return fail("cannot replace " + target.string() + ": " + errno_text(err));
    }
    // Make the rename itself durable.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

Result<std::filesystem::path> write_temp_file(const std::filesystem::path& folder,
                                              std::string_view prefix, std::string_view suffix,
                                              std::span<const std::uint8_t> content) {
    std::string pattern =
        (folder / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
    int fd = ::mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0)
        return fail("cannot create a temporary file in " + folder.string() + ": " +
                    errno_text(errno));
    if (auto filled = fill_file(fd, content, 0644); !filled) {
        ::unlink(pattern.c_str());
        return fail("cannot write " + pattern + ": " + filled.error().text);
    }
    return std::filesystem::path(pattern);
}

Result<void> start_program(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sockets such as the bridge listener must not live on in the child after we exit.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail("cannot start " + program + ": " + errno_text(rc));
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

}  // namespace merivane
