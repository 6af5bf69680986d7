#include "updater/updater.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "platform/process.hpp"
#include "platform/system.hpp"
#include "updater/http_client.hpp"
#include "updater/release.hpp"

namespace merivane {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
}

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

std::string_view bundle_type_name(BundleType type) {
    switch (type) {
        case BundleType::appimage:
            return "appimage";
        case BundleType::deb:
            return "deb";
        case BundleType::unknown:
            break;
    }
    return "unknown";
}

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

Updater::Updater(UpdaterSettings settings, RunningCopy copy, MinisignPublicKey key, SemVer current,
                 InstallMode mode)
    : m_settings(std::move(settings)),
      m_copy(std::move(copy)),
      m_key(key),
      m_current(std::move(current)),
      m_mode(mode) {}

Result<Updater> Updater::create(UpdaterSettings settings, RunningCopy copy) {
    if (settings.endpoints.empty()) return fail("no update endpoint is configured");
    auto key = MinisignPublicKey::parse_base64(settings.pubkey);
    if (!key) return std::unexpected(key.error());
    auto current = SemVer::parse(settings.current_version);
    if (!current) return std::unexpected(current.error());
    auto mode = parse_install_mode(settings.install_mode);
    if (!mode) return std::unexpected(mode.error());
    return Updater(std::move(settings), std::move(copy), *key, std::move(*current), *mode);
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

std::string Updater::platform_key() { return std::string(kTarget) + "-" + kArch; }

std::string Updater::check_url(const std::string& endpoint_template) const {
    const std::pair<std::string_view, std::string> values[] = {
        {"current_version", m_settings.current_version},
        {"target", kTarget},
        {"arch", kArch},
        {"bundle_type", std::string(bundle_type_name(m_copy.bundle))},
    };
    std::string url = endpoint_template;
    for (const auto& [name, value] : values) {
        std::string n(name);
        replace_all(url, "{{" + n + "}}", value);
        // Parsing the template as a URL may have percent-encoded the braces.
        replace_all(url, "%7B%7B" + n + "%7D%7D", value);
        replace_all(url, "%7b%7b" + n + "%7d%7d", value);
    }
    return url;
}

Result<std::optional<Update>> Updater::check() const {
    Error last_error{"no update endpoint is configured"};
    std::string kind =
        m_copy.bundle == BundleType::unknown ? "" : std::string(bundle_type_name(m_copy.bundle));
    for (const auto& endpoint : m_settings.endpoints) {
        HttpGet request;
        request.url = check_url(endpoint);
        request.accept = "application/json";
        request.user_agent = m_settings.user_agent;
        request.total_timeout_seconds = 120;
        auto response = http_get(request);
        if (!response) {
            last_error = response.error();
            continue;
        }
        if (response->status == 204) return std::optional<Update>{};
        if (response->status < 200 || response->status > 299) {
            last_error.text =
                "the update server answered with status: " + http_status_text(response->status);
            continue;
        }
        auto answer = parse_release_answer(response->body, platform_key(), kind);
        if (!answer) {
            last_error = answer.error();
            continue;
        }
        if (answer->version <= m_current) return std::optional<Update>{};
        Update update;
        update.version = answer->version.to_string();
        update.current_version = m_settings.current_version;
        update.notes = std::move(answer->notes);
        update.pub_date = std::move(answer->pub_date);
        update.download_url = std::move(answer->url);
        update.signature = std::move(answer->signature);
        return std::optional<Update>(std::move(update));
    }
    return std::unexpected(last_error);
}

Result<std::string> Updater::download(const Update& update) const {
    HttpGet request;
    request.url = update.download_url;
    request.accept = "application/octet-stream";
    request.user_agent = m_settings.user_agent;
    auto response = http_get(request);
    if (!response) return std::unexpected(response.error());
    if (response->status < 200 || response->status > 299)
        return fail("Download request failed with status: " + http_status_text(response->status));
    if (auto verified = verify(package_bytes(response->body), update.signature); !verified)
        return std::unexpected(verified.error());
    return std::move(response->body);
}

Result<void> Updater::verify(std::span<const std::uint8_t> package,
                             const std::string& signature) const {
    auto sig = MinisignSignature::parse_base64(signature);
    if (!sig) return std::unexpected(sig.error());
    return minisign_verify(m_key, *sig, package);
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
                return start_windows_installer(*kind, update.version, package, m_mode);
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
