#include "updater/updater.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "platform/files.hpp"
#include "platform/paths.hpp"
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

// True when `answer`, what `dpkg-query --search FILE` printed, names `package` as an owner of
// exactly `file`. Its lines read "PACKAGE[:ARCH][, PACKAGE...]: PATH"; a diversion line
// ("diversion by PACKAGE from: PATH") and a path merely matching the pattern do not count.
bool answer_names_owner(std::string_view answer, std::string_view package, std::string_view file) {
    while (!answer.empty()) {
        auto end = answer.find('\n');
        std::string_view line = answer.substr(0, end);
        answer = end == std::string_view::npos ? std::string_view{} : answer.substr(end + 1);
        auto colon = line.find(": ");
        if (colon == std::string_view::npos || line.substr(colon + 2) != file) continue;
        std::string_view owners = line.substr(0, colon);
        while (!owners.empty()) {
            auto comma = owners.find(", ");
            std::string_view owner = owners.substr(0, comma);
            owners =
                comma == std::string_view::npos ? std::string_view{} : owners.substr(comma + 2);
            if (owner.substr(0, owner.find(':')) == package) return true;
        }
    }
    return false;
}

bool dpkg_lists(const RunningCopyProbe& probe) {
    std::vector<std::string> arguments;
    if (!probe.dpkg_admindir.empty())
        arguments.push_back("--admindir=" + platform::utf8_from_path(probe.dpkg_admindir));
    const std::string executable = platform::utf8_from_path(probe.executable);
    arguments.insert(arguments.end(), {"--search", "--", executable});
    // A file no package lists makes dpkg-query fail; either way the copy is not the package's.
    auto answer = platform::run_program_for_output(probe.dpkg_query, arguments);
    return answer && answer_names_owner(*answer, probe.package_name, executable);
}

// `folder` without a trailing separator, which the C runtime's stat on Windows refuses.
std::filesystem::path without_trailing_separator(const std::filesystem::path& folder) {
    std::filesystem::path normal = folder.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) return normal.parent_path();
    return normal;
}

// True when `a` and `b` name the same existing folder, however they are spelled (case, short
// names, links, a trailing separator).
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (a.empty() || b.empty()) return false;
    std::error_code ec;
    return std::filesystem::equivalent(without_trailing_separator(a), without_trailing_separator(b),
                                       ec) &&
           !ec;
}

// The kind of installation that the system's list of installed programs says the folder of
// the running program belongs to.
BundleType listed_installation(const RunningCopyProbe& probe) {
    if (probe.executable.empty()) return BundleType::unknown;
    const std::filesystem::path folder = probe.executable.parent_path();
    for (const auto& program : probe.installed_programs) {
        if (!same_folder(program.install_location, folder)) continue;
        if (program.windows_installer) return BundleType::msi;
        std::error_code ec;
        if (!probe.nsis_entry.empty() && program.key == probe.nsis_entry &&
            std::filesystem::is_regular_file(folder / platform::path_from_utf8(kNsisUninstaller),
                                             ec))
            return BundleType::nsis;
    }
    return BundleType::unknown;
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
    if constexpr (platform::kSystem == platform::System::gnu_linux) probe.dpkg_query = "dpkg-query";
    probe.package_name = lower(config.product_name);
    probe.nsis_entry = config.identifier;
    probe.installed_programs = platform::installed_programs();
    return probe;
}

RunningCopy detect_running_copy(const RunningCopyProbe& probe) {
    RunningCopy copy;
    std::error_code ec;
    if (!probe.appimage_env.empty() && !probe.appdir_env.empty() && !probe.executable.empty() &&
        std::filesystem::is_regular_file(platform::path_from_utf8(probe.appimage_env), ec)) {
        auto appdir = std::filesystem::canonical(platform::path_from_utf8(probe.appdir_env), ec);
        if (!ec && is_inside(probe.executable, appdir)) {
            auto image =
                std::filesystem::canonical(platform::path_from_utf8(probe.appimage_env), ec);
            if (!ec) {
                copy.bundle = BundleType::appimage;
                copy.appimage = image;
                return copy;
            }
        }
    }
    if (!probe.executable.empty() && !probe.package_name.empty() && !probe.dpkg_query.empty() &&
        dpkg_lists(probe)) {
        copy.bundle = BundleType::deb;
        return copy;
    }
    copy.bundle = listed_installation(probe);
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
    auto file = PackageFile::write(update.version, package);
    if (!file) return std::unexpected(file.error());
    return install(update, *file);
}

Result<void> Updater::install(const Update& update, PackageFile& package) const {
    auto kind = detect_package_kind(package.head());
    if (!kind) return std::unexpected(kind.error());
    // Each build installs only its own system's packages; the other system's branch is not
    // compiled into it.
    constexpr bool windows = platform::kSystem == platform::System::windows;
    switch (*kind) {
        case PackageKind::nsis:
        case PackageKind::msi:
            if constexpr (windows) {
                if (auto renamed =
                        package.rename_with_suffix(*kind == PackageKind::msi ? ".msi" : ".exe");
                    !renamed)
                    return renamed;
                // The installer runs from the file and starts the client again when it is
                // done; the client's next start removes the file (remove_leftover_installers).
                auto started = start_windows_installer_file(*kind, package.path(), m_mode,
                                                            platform::own_arguments());
                if (started) package.keep();
                return started;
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
                // Copied, not renamed: the AppImage may lie on another file system.
                auto replaced = platform::replace_file_atomically(m_copy.appimage, package.path(),
                                                                  platform::FileMode::executable);
                // The process may end right after this; the package is not needed any more.
                package.remove();
                if (!replaced) return replaced;
                return platform::start_program_after_exit(platform::utf8_from_path(m_copy.appimage),
                                                          platform::own_arguments());
            }
        case PackageKind::deb:
            if constexpr (windows) {
                return fail("the update is a Debian package and cannot be installed on Windows");
            } else {
                // apt-get takes a local package by its ".deb" name. It runs as root and reads the
                // file from the client's private folder as root (it says so in a notice).
                if (auto renamed = package.rename_with_suffix(".deb"); !renamed) {
                    package.remove();
                    return renamed;
                }
                auto command = deb_install_command(
                    platform::utf8_from_path(package.path()),
                    platform::runs_as_administrator() ? Privilege::root : Privilege::user);
                auto installed = platform::run_program(command.program, command.arguments);
                // The package is not needed any more, whatever the outcome.
                package.remove();
                if (!installed) return installed;
                return platform::start_program_after_exit(m_settings.installed_program,
                                                          platform::own_arguments());
            }
    }
    return fail("unknown package kind");
}

}  // namespace merivane
