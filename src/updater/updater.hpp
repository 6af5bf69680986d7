#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/result.hpp"
#include "platform/installed_programs.hpp"
#include "platform/system.hpp"
#include "updater/installer.hpp"
#include "updater/minisign.hpp"
#include "updater/semver.hpp"

namespace merivane {

// The kind of package the running copy was installed from.
enum class BundleType { unknown, appimage, deb, nsis, msi };

// "appimage", "deb", "nsis", "msi" or "unknown".
std::string_view bundle_type_name(BundleType type);

// The uninstaller that the NSIS installer (packaging/windows/installer.nsi) writes into the
// install folder.
inline constexpr std::string_view kNsisUninstaller = "uninstall.exe";

// How this copy of the program runs.
struct RunningCopy {
    BundleType bundle = BundleType::unknown;
    std::filesystem::path appimage;  // the AppImage file when bundle is appimage
};

// What decides the running copy, gathered so that tests can set it up.
struct RunningCopyProbe {
    std::filesystem::path executable;     // the resolved path of the running program
    std::string appimage_env;             // $APPIMAGE
    std::string appdir_env;               // $APPDIR
    std::string dpkg_query;               // "dpkg-query"; empty where there is no dpkg
    std::filesystem::path dpkg_admindir;  // the database dpkg-query reads; empty for the system's
    std::string package_name;             // the Debian package name, e.g. "merivane"
    // Windows: the uninstall entry the NSIS installer writes (the application identifier), and
    // the system's list of installed programs.
    std::string nsis_entry;
    std::vector<platform::InstalledProgram> installed_programs;
};

// The probe for this process: the running program, the environment, on Linux dpkg's query
// program and on Windows the installed programs that the system lists.
RunningCopyProbe probe_running_copy(const AppConfig& config);

// An AppImage copy is one whose $APPIMAGE names an existing file and whose program lies inside
// the mounted image ($APPDIR), so a variable inherited from some other AppImage is not
// mistaken for our own. A Debian copy is one whose program dpkg-query names as a file of the
// package (`dpkg-query --search`; dpkg's database files are dpkg's own business). On Windows,
// an MSI copy is one whose program lies directly in the install folder of an entry that
// Windows Installer made, and an NSIS copy one whose program lies directly in the install
// folder of the NSIS installer's own entry, beside its uninstaller. Anything else is unknown.
// Blocks while dpkg-query runs.
RunningCopy detect_running_copy(const RunningCopyProbe& probe);

struct UpdaterSettings {
    std::vector<std::string> endpoints;  // URL templates, tried in order
    std::string pubkey;                  // base64 of a minisign public-key file
    std::string install_mode;            // "passive", "quiet" or "basicUi"
    std::string current_version;
    std::string user_agent;
    // What is started after a Debian package has been installed.
    std::string installed_program = "/usr/bin/merivane";
};

// What a check found: a newer version and where to get it.
struct Update {
    std::string version;          // e.g. "1.8.7", without a leading "v"
    std::string current_version;  // the running version
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string download_url;
    std::string signature;  // base64 of a minisign signature file
};

// The application-update facility. All operations block; call them from a blocking-pool
// thread. An Updater is immutable and may be used from several threads.
class Updater {
  public:
    static constexpr const char* kTarget =
        platform::kSystem == platform::System::windows ? "windows" : "linux";
    static constexpr const char* kArch = "x86_64";

    static Result<Updater> create(UpdaterSettings settings, RunningCopy copy);
    // From the built-in settings, for this process.
    static Result<Updater> from_config(const AppConfig& config);

    // The check address: the template with its placeholders replaced.
    std::string check_url(const std::string& endpoint_template) const;
    // "linux-x86_64".
    static std::string platform_key();

    // No update (nullopt), a newer version, or an error.
    Result<std::optional<Update>> check() const;

    // The whole package, returned only when its signature verifies against the configured key.
    Result<std::string> download(const Update& update) const;

    // Verifies `package` against `signature` (base64 of a minisign signature file).
    Result<void> verify(std::span<const std::uint8_t> package, const std::string& signature) const;

    // Installs a verified package and starts the new program once this process has ended: an
    // AppImage replaces the running AppImage and is started again with this process's
    // arguments; a Debian package is installed (apt-get as root, else through pkexec) and
    // waited for, then the installed program is started. The package file is removed
    // whatever the outcome. Windows packages are refused here.
    Result<void> install(const Update& update, std::span<const std::uint8_t> package) const;

    const RunningCopy& running_copy() const { return m_copy; }

  private:
    Updater(UpdaterSettings settings, RunningCopy copy, MinisignPublicKey key, SemVer current,
            InstallMode mode);

  public:
    InstallMode install_mode() const { return m_mode; }

  private:
    UpdaterSettings m_settings;
    RunningCopy m_copy;
    MinisignPublicKey m_key;
    SemVer m_current;
    InstallMode m_mode;
};

// Views the bytes of a downloaded package.
inline std::span<const std::uint8_t> package_bytes(const std::string& package) {
    return {reinterpret_cast<const std::uint8_t*>(package.data()), package.size()};
}

}  // namespace merivane
