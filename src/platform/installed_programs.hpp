#pragma once

// The system's own list of installed programs, as its "apps and features" settings show them:
// on Windows the uninstall entries that installers write into the registry; POSIX systems keep
// theirs in package databases that the updater asks itself.

#include <filesystem>
#include <string>
#include <vector>

namespace merivane::platform {

// One entry of that list that names the folder its program was installed into.
struct InstalledProgram {
    std::string key;  // the entry's name: an installer's own identifier, or an MSI product code
    std::filesystem::path install_location;  // as the entry names it
    bool windows_installer = false;          // installed by Windows Installer (an .msi)
};

// Windows: the products that Windows Installer knows (per-user and per-machine), then the
// entries under Software\Microsoft\Windows\CurrentVersion\Uninstall of the current user and
// of the machine (both registry views), each with the folder it names as its InstallLocation;
// entries without one are left out. POSIX: none. Entries that cannot be read are skipped;
// never fails.
std::vector<InstalledProgram> installed_programs();

}  // namespace merivane::platform
