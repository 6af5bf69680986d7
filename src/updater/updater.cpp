#include "updater/updater.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "platform/process.hpp"
#include "platform/system.hpp"
#include "updater/release.hpp"

namespace merivane {
namespace {

// True when `inner` lies inside the folder `outer` (both absolute and resolved).
bool is_inside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

bool list_mentions(const std::filesystem::path& list, const std::string& file) {
    std::ifstream in(list);
    std::string line;
    while (std::getline(in, line))
        if (line == file) return true;
    return false;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

RunningCopyProbe probe_running_copy(const AppConfig& config) {
    RunningCopyProbe probe;
    probe.executable = platform::running_executable();
    probe.appimage_env = env_or_empty("APPIMAGE");
    probe.appdir_env = env_or_empty("APPDIR");
    if constexpr (platform::kSystem == platform::System::gnu_linux)
        probe.dpkg_info = "/var/lib/dpkg/info";
    probe.package_name = lower(config.product_name);
    return probe;
}

RunningCopy detect_running_copy(const RunningCopyProbe& probe) {
    RunningCopy copy;
    std::error_code ec;
    if (!probe.appimage_env.empty() && !probe.appdir_env.empty() && !probe.executable.empty() &&
        std::filesystem::is_regular_file(probe.appimage_env, ec)) {
        auto appdir = std::filesystem::canonical(probe.appdir_env, ec);
        if (!ec && is_inside(probe.executable, appdir)) {
            auto image = std::filesystem::canonical(probe.appimage_env, ec);
            if (!ec) {
                copy.bundle = BundleType::appimage;
                copy.appimage = image;
                return copy;
            }
        }
    }
    if (!probe.executable.empty() && !probe.package_name.empty() && !probe.dpkg_info.empty()) {
        for (const char* suffix : {".list", ":amd64.list"}) {
            if (list_mentions(probe.dpkg_info / (probe.package_name + suffix),
                              probe.executable.string())) {
                copy.bundle = BundleType::deb;
                return copy;
            }
        }
    }
    return copy;
}

Result<Updater> Updater::from_config(const AppConfig& config) {
    UpdaterSettings settings;
    settings.endpoints = {config.update_endpoint};
    settings.pubkey = config.update_pubkey;
    settings.install_mode = config.install_mode;
    settings.current_version = config.version;
    settings.user_agent = "merivane-updater/" + config.version;
    return create(std::move(settings), detect_running_copy(probe_running_copy(config)));
}

Result<void> Updater::install(const Update& update, std::span<const std::uint8_t> package) const {
    auto kind = detect_package_kind(package);
    if (!kind) return std::unexpected(kind.error());
    // Each build installs only its own system's packages; the other system's branch is not
    // compiled into it.
    constexpr bool windows = platform::kSystem == platform::System::windows;
    switch (*kind) {
        case PackageKind::nsis:
        case PackageKind::msi:
            if constexpr (windows) {
                // The installer starts the client again when it is done.
                return start_windows_installer(*kind, update.version, package, m_mode,
                                               platform::own_arguments());
            } else {
                return fail("the update is a Windows installer (" +
                            std::string(package_kind_name(*kind)) +
                            ") and cannot be installed on Linux");
            }
        case PackageKind::appimage:
            if constexpr (windows) {
                return fail("the update is an AppImage and cannot be installed on Windows");
            } else {
                if (m_copy.bundle != BundleType::appimage)
                    return fail(
                        "the update is an AppImage, but this copy of the program does not run as "
                        "an AppImage");
                if (auto replaced = replace_file_atomically(m_copy.appimage, package); !replaced)
                    return replaced;
                return platform::start_program_after_exit(m_copy.appimage.string(),
                                                          platform::own_arguments());
            }
        case PackageKind::deb:
            if constexpr (windows) {
                return fail("the update is a Debian package and cannot be installed on Windows");
            } else {
                std::error_code ec;
                auto folder = std::filesystem::temp_directory_path(ec);
                if (ec) folder = "/tmp";
                auto file =
                    write_temp_file(folder, "merivane-" + update.version + "-", ".deb", package);
                if (!file) return std::unexpected(file.error());
                // apt-get runs as root and reads the file as its own sandbox user.
                std::filesystem::permissions(*file, std::filesystem::perms::others_read,
                                             std::filesystem::perm_options::add, ec);
                auto command = deb_install_command(file->string(), platform::runs_as_administrator()
                                                                       ? Privilege::root
                                                                       : Privilege::user);
                auto installed = platform::run_program(command.program, command.arguments);
                // The package is not needed any more, whatever the outcome.
                std::filesystem::remove(*file, ec);
                if (!installed) return installed;
                return platform::start_program_after_exit(m_settings.installed_program,
                                                          platform::own_arguments());
            }
    }
    return fail("unknown package kind");
}

}  // namespace merivane
