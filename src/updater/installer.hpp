#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace merivane {

// Kinds of installer package, recognised by their first bytes.
enum class PackageKind { nsis, msi, appimage, deb };

std::string_view package_kind_name(PackageKind kind);

// "MZ" is an NSIS installer, the compound-file signature a Windows Installer package, an ELF
// header an AppImage and an ar archive starting with "debian-binary" a Debian package.
Result<PackageKind> detect_package_kind(std::span<const std::uint8_t> package);

// How much of its user interface a Windows installer shows.
enum class InstallMode { basic_ui, quiet, passive };

// Reads "basicUi", "quiet" or "passive".
Result<InstallMode> parse_install_mode(std::string_view text);

// The program and parameters that start a Windows installer package saved at `file`.
struct WindowsCommand {
    std::string program;
    std::vector<std::string> parameters;
    // msiexec's public properties, NAME=value, written after the parameters.
    std::vector<std::pair<std::string, std::string>> properties;

    // The parameters joined into one command line, quoted the way the Windows C runtime splits
    // them again, then the properties in msiexec's own syntax: a value with a blank or a
    // quotation mark is enclosed in quotation marks, and those inside it are doubled.
    std::string parameter_line() const;
};

// The arguments joined into one Windows command line, quoted the way the C runtime splits them.
std::string windows_command_line(const std::vector<std::string>& arguments);

// NSIS packages are started themselves with the mode's switch and "/UPDATE"; Windows Installer
// packages through msiexec under `system_root` (plain "msiexec.exe" without it). Both are told
// to start the client again when they are done, with `client_arguments`: NSIS by "/R" and
// "/ARGS" followed by the arguments, msiexec by AUTOLAUNCHAPP=True and LAUNCHAPPARGS holding
// the arguments' command line.
WindowsCommand windows_install_command(PackageKind kind, const std::string& file, InstallMode mode,
                                       const std::optional<std::string>& system_root,
                                       const std::vector<std::string>& client_arguments);

// Replaces `target` with `content` so that the file is either the old or the complete new one:
// a temporary file in the same folder is written, flushed to disk, made executable (0755) and
// renamed over the target.
Result<void> replace_file_atomically(const std::filesystem::path& target,
                                     std::span<const std::uint8_t> content);

// Writes `content` to a new file in `folder` named prefix + random + suffix and returns its path.
Result<std::filesystem::path> write_temp_file(const std::filesystem::path& folder,
                                              std::string_view prefix, std::string_view suffix,
                                              std::span<const std::uint8_t> content);

// The folder that Windows installer packages are written to before they are started: a folder
// of their own in the temporary folder, so that whatever lies in it is an installer of ours.
inline constexpr std::string_view kInstallerFolderName = "merivane-updates";
Result<std::filesystem::path> installer_folder();

// The folder that packages are downloaded to: a private folder of the client in the temporary
// folder (platform::private_temp_folder), created when missing. On Windows it is the installer
// folder.
Result<std::filesystem::path> update_folder();

// Starts a verified Windows installer package (NSIS or Windows Installer) of version
// `version`: writes it to a new file with the kind's extension (".exe" or ".msi") in the
// installer folder (made when missing) and starts the contract's command for `mode`, with
// msiexec under %SYSTEMROOT%; the installer starts the client again with `client_arguments`
// when it is done. Succeeds once the installer has started; the file is removed again when it
// could not be started. A started installer holds its file while it runs and this process
// ends at once, so the file is removed at the client's next start
// (remove_leftover_installers).
Result<void> start_windows_installer(PackageKind kind, const std::string& version,
                                     std::span<const std::uint8_t> package, InstallMode mode,
                                     const std::vector<std::string>& client_arguments);
// The same for a package already in `file` (with the kind's extension), which the installer
// runs from. The file is left where it is either way.
Result<void> start_windows_installer_file(PackageKind kind, const std::filesystem::path& file,
                                          InstallMode mode,
                                          const std::vector<std::string>& client_arguments);

// Removes the downloads that a client ended mid-way left in `folder` (the update folder): the
// files named like a download in progress that nobody has written to for `quiet` (a download
// that still runs, say of a second copy of the client, writes all the time). Anything else in
// the folder stays. Returns how many went.
std::size_t remove_abandoned_downloads(const std::filesystem::path& folder,
                                       std::chrono::seconds quiet);

// Removes every entry of `folder` (the installer folder), the installers that earlier updates
// left there. An installer that still runs holds its file (the one that has just started this
// client again is ending): the removal is tried again every `interval` until `patience` has
// passed; whatever is still held then goes at a later start. Blocks; true when nothing is left.
bool remove_leftover_installers(const std::filesystem::path& folder,
                                std::chrono::milliseconds interval,
                                std::chrono::milliseconds patience);

// How a Debian package is installed: directly with apt-get when this process is root, else
// through pkexec, the desktop's way to ask for an administrator's consent. apt-get resolves
// the package's dependencies and waits for another package manager's lock.
struct InstallCommand {
    std::string program;
    std::vector<std::string> arguments;
};
enum class Privilege { root, user };
InstallCommand deb_install_command(const std::string& file, Privilege privilege);

}  // namespace merivane
