#include "core/app.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "core/runtime.hpp"

namespace merivane {
namespace {

std::filesystem::path xdg_dir(const char* variable, const char* fallback_below_home) {
    const char* value = std::getenv(variable);
    if (value && *value == '/') return value;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/") / fallback_below_home;
}

std::string os_error_text(int error) {
    return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

// Checks that `base` is a folder of this user, not a link, that no one else may enter, and
// creates it owner-only when it is missing. Only the owner can rename or remove an entry of a
// sticky temp folder, so a base that passes stays this user's.
Result<void> verify_private_folder(const std::filesystem::path& base) {
    auto refuse = [&](const std::string& why) {
        return fail("私有临时文件夹不可用: " + base.string() + ": " + why);
    };
    struct stat st;
    if (::lstat(base.c_str(), &st) != 0) {
        if (errno != ENOENT) return refuse(os_error_text(errno));
        // The mode leaves out everyone but the owner whatever the umask; a folder someone
        // else made in between fails the checks below.
        if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST)
            return refuse(os_error_text(errno));
        if (::lstat(base.c_str(), &st) != 0) return refuse(os_error_text(errno));
    }
    if (S_ISLNK(st.st_mode)) return refuse("is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return refuse("is not a folder");
    if (st.st_uid != ::geteuid()) {
        return refuse("belongs to another user (uid " + std::to_string(st.st_uid) + ")");
    }
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return refuse(std::string("other users may enter it (mode ") + mode +
                      "; only the owner may: chmod 700)");
    }
    return {};
}

}  // namespace

App::App(AppConfig config, std::shared_ptr<WindowShell> shell)
    : m_config(std::move(config)), m_shell(std::move(shell)) {}

App::~App() = default;

Runtime& App::runtime() {
    std::call_once(m_runtime_once, [this] { m_runtime = std::make_unique<Runtime>(); });
    return *m_runtime;
}

// The base is a folder of its own under the temp folder rather than $XDG_RUNTIME_DIR: the
// runtime folder is a small memory-backed file system that goes at logout and is missing in
// sessions without a login manager, while print files are as large as their documents and stay
// after the job. The temp folder itself is shared by every user and is never the base.
Result<std::filesystem::path> App::temp_dir() const {
    // The variables temp_directory_path reads, each with a terminator so that no two settings
    // give the same key.
    std::string key;
    for (const char* variable : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        if (const char* value = std::getenv(variable)) key.append(value);
        key.push_back('\0');
    }
    std::filesystem::path base;
    {
        std::lock_guard lock(m_temp_mutex);
        if (m_temp_dir.empty() || key != m_temp_key) {
            std::error_code ec;
            auto dir = std::filesystem::temp_directory_path(ec);
            if (ec) dir = "/tmp";
            m_temp_dir = dir / (m_config.identifier + "-" + std::to_string(::geteuid()));
            m_temp_key = std::move(key);
        }
        base = m_temp_dir;
    }
    // Checked on every call: the folder may have been removed (temp cleaners) and made again
    // by someone else since the last one.
    if (auto verified = verify_private_folder(base); !verified) return fail(verified.error().text);
    return base;
}

std::filesystem::path App::data_dir() const {
    return xdg_dir("XDG_DATA_HOME", ".local/share") / m_config.identifier;
}

std::filesystem::path App::cache_dir() const {
    return xdg_dir("XDG_CACHE_HOME", ".cache") / m_config.identifier;
}

}  // namespace merivane
