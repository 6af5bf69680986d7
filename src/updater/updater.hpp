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

// Views the bytes of a downloaded package.
inline std::span<const std::uint8_t> package_bytes(const std::string& package) {
    return {reinterpret_cast<const std::uint8_t*>(package.data()), package.size()};
}

// A downloaded package in a file of the update folder (update_folder) that only this user may
// read or change. The file is removed when the PackageFile ends, unless an installer that runs
// from it took it over (keep).
class PackageFile {
  public:
    // The first bytes kept of the package: enough to know its kind.
    static constexpr std::size_t kHeadSize = 64;

    PackageFile(std::filesystem::path path, std::uint64_t size, std::string head);
    PackageFile(PackageFile&& other) noexcept;
    PackageFile& operator=(PackageFile&& other) noexcept;
    ~PackageFile();

    // Writes `package`, given whole, to a new file of the update folder, named after `version`.
    static Result<PackageFile> write(const std::string& version,
                                     std::span<const std::uint8_t> package);

    const std::filesystem::path& path() const { return m_path; }
    std::uint64_t size() const { return m_size; }
    std::span<const std::uint8_t> head() const { return package_bytes(m_head); }

    // Gives the file the name ending `suffix` instead of its current one, in the same folder:
    // installers know their packages by it.
    Result<void> rename_with_suffix(std::string_view suffix);
    // Removes the file now.
    void remove();
    // Leaves the file where it is when the PackageFile ends.
    void keep() { m_path.clear(); }

  private:
    std::filesystem::path m_path;  // empty when there is no file to remove
    std::uint64_t m_size = 0;
    std::string m_head;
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

    // The package, streamed into a new file of the update folder while its signature is
    // checked, and returned only when the signature verifies against the configured key. On
    // any failure (status, transfer cut short, signature, disk) no file is left behind.
    Result<PackageFile> download(const Update& update) const;

    // Installs a verified package and starts the new program once this process has ended: an
    // AppImage replaces the running AppImage and is started again with this process's
    // arguments; a Debian package is installed (apt-get as root, else through pkexec) and
    // waited for, then the installed program is started. The package file is removed
    // whatever the outcome. Windows packages are refused here; on Windows the installer is
    // started from the file, which stays for it.
    Result<void> install(const Update& update, PackageFile& package) const;
    // The same for a package given whole, written to the update folder first.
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

}  // namespace merivane
