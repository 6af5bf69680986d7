#include "platform/folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

namespace merivane::platform {
namespace {

std::filesystem::path xdg_folder(const char* variable, const char* fallback_below_home) {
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

// A page asks for the size of its print folder often, and finding the temp folder costs a
// system call: the last answer is kept with the variables it came from.
Result<std::filesystem::path> temp_folder() {
    // The variables temp_directory_path reads, each with a terminator so that no two settings
    // give the same key.
    std::string key;
    for (const char* variable : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        if (const char* value = std::getenv(variable)) key.append(value);
        key.push_back('\0');
    }
    static std::mutex mutex;
    static std::string last_key;
    static std::filesystem::path last_folder;
    std::lock_guard lock(mutex);
    if (last_folder.empty() || key != last_key) {
        std::error_code ec;
        auto folder = std::filesystem::temp_directory_path(ec);
        last_folder = ec ? std::filesystem::path("/tmp") : folder;
        last_key = std::move(key);
    }
    return last_folder;
}

// The base is a folder of its own under the temp folder rather than $XDG_RUNTIME_DIR: the
// runtime folder is a small memory-backed file system that goes at logout and is missing in
// sessions without a login manager, while print files are as large as their documents and stay
// after the job. The temp folder itself is shared by every user and is never the base.
Result<std::filesystem::path> print_base_folder(std::string_view identifier) {
    auto temp = temp_folder();
    if (!temp) return temp;
    auto base = *temp / (std::string(identifier) + "-" + std::to_string(::geteuid()));
    // Checked on every call: the folder may have been removed (temp cleaners) and made again
    // by someone else since the last one.
    if (auto verified = verify_private_folder(base); !verified) return fail(verified.error().text);
    return base;
}

Result<std::filesystem::path> data_folder(std::string_view identifier) {
    return xdg_folder("XDG_DATA_HOME", ".local/share") / identifier;
}

Result<std::filesystem::path> cache_folder(std::string_view identifier) {
    return xdg_folder("XDG_CACHE_HOME", ".cache") / identifier;
}

}  // namespace merivane::platform
