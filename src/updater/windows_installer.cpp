// Starting a Windows installer package: built on Windows only, where the update facility
// installs NSIS and Windows Installer packages.
#include <cstdlib>
#include <system_error>

#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/installer_launcher.hpp"
#include "platform/paths.hpp"
#include "updater/installer.hpp"

namespace merivane {

// Writes the package bytes to a temporary file and passes that file to
// start_windows_installer_file, whose result it returns. The kind is checked before anything
// touches the disk, so a refused package leaves no folder or file behind.
Result<void> start_windows_installer(PackageKind kind, const std::string& version,
                                     std::span<const std::uint8_t> package, InstallMode mode,
                                     const std::vector<std::string>& client_arguments) {
    if (kind != PackageKind::nsis && kind != PackageKind::msi)
        return fail("the update is an " + std::string(package_kind_name(kind)) +
                    " package and cannot be installed on Windows");
    auto folder = installer_folder();
    if (!folder) return std::unexpected(folder.error());
    // With an error code the call reports failure here instead of throwing, and a folder that
    // already exists is no error.
    std::error_code ec;
    std::filesystem::create_directories(*folder, ec);
    if (ec) return fail("cannot create " + platform::utf8_from_path(*folder) + ": " + ec.message());
    // For an msi of version 1.2.0 the prefix is "merivane-1.2.0-" and the suffix ".msi".
    auto file = platform::write_temp_file(*folder, "merivane-" + version + "-",
                                          kind == PackageKind::msi ? ".msi" : ".exe", package);
    if (!file) return std::unexpected(file.error());
    auto started = start_windows_installer_file(kind, *file, mode, client_arguments);
    // A failed removal is ignored, so the caller gets the launch error.
    if (!started) std::filesystem::remove(*file, ec);
    return started;
}

Result<void> start_windows_installer_file(PackageKind kind, const std::filesystem::path& file,
                                          InstallMode mode,
                                          const std::vector<std::string>& client_arguments) {
    // Checked here too, since this function can be called directly with a file already on disk.
    if (kind != PackageKind::nsis && kind != PackageKind::msi)
        return fail("the update is an " + std::string(package_kind_name(kind)) +
                    " package and cannot be installed on Windows");
    std::optional<std::string> system_root;
    // An unset or empty SYSTEMROOT both leave the optional empty; the null test must come first,
    // as a string cannot be built from null.
    if (const char* root = std::getenv("SYSTEMROOT"); root && *root) system_root = root;
    auto command = windows_install_command(kind, platform::utf8_from_path(file), mode, system_root,
                                           client_arguments);
    // The installer runs from the file and this process ends at once: the next start of the
    // client removes it (remove_leftover_installers).
    return platform::launch_installer(command.program, command.parameter_line());
}

}  // namespace merivane
