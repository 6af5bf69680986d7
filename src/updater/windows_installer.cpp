// Starting a Windows installer package: built on Windows only, where the update facility
// installs NSIS and Windows Installer packages.
#include <cstdlib>
#include <system_error>

#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/installer_launcher.hpp"
#include "updater/installer.hpp"

namespace merivane {
namespace {

// Paths cross the portable code as UTF-8, whatever the system's code page.
std::string utf8(const std::filesystem::path& path) {
    auto text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

}  // namespace

Result<void> start_windows_installer(PackageKind kind, const std::string& version,
                                     std::span<const std::uint8_t> package, InstallMode mode,
                                     const std::vector<std::string>& client_arguments) {
    if (kind != PackageKind::nsis && kind != PackageKind::msi)
        return fail("the update is an " + std::string(package_kind_name(kind)) +
                    " package and cannot be installed on Windows");
    auto folder = platform::temp_folder();
    if (!folder) return std::unexpected(folder.error());
    auto file = platform::write_temp_file(*folder, "merivane-" + version + "-",
                                          kind == PackageKind::msi ? ".msi" : ".exe", package);
    if (!file) return std::unexpected(file.error());
    std::optional<std::string> system_root;
    if (const char* root = std::getenv("SYSTEMROOT"); root && *root) system_root = root;
    auto command = windows_install_command(kind, utf8(*file), mode, system_root, client_arguments);
    auto launched = platform::launch_installer(command.program, command.parameter_line());
    if (!launched) {
        std::error_code ec;
        std::filesystem::remove(*file, ec);
        return launched;
    }
    // The installer still needs the file; it lives on in the temporary folder.
    return {};
}

}  // namespace merivane
