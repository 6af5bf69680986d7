#include "platform/folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/posix/print_base.hpp"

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

// The effective user does not change while the client runs; asking once spares a system call
// on every check of the base.
uid_t effective_uid() {
    static const uid_t uid = ::geteuid();
    return uid;
}

// The temp folder and the private base as found last on one thread, with the variables they
// came from (the ones temp_directory_path reads), so that a changed TMPDIR is seen at once.
// The base is also kept open once it has been verified (see print_base_descriptor).
class ThreadFolders {
  public:
    ThreadFolders() = default;
    ThreadFolders(const ThreadFolders&) = delete;
    ThreadFolders& operator=(const ThreadFolders&) = delete;
    ~ThreadFolders() { drop_base_fd(); }

    const std::filesystem::path& temp() {
        if (!variables_unchanged()) {
            std::error_code ec;
            auto folder = std::filesystem::temp_directory_path(ec);
            m_temp = ec ? std::filesystem::path("/tmp") : std::move(folder);
            m_base.clear();
            drop_base_fd();
        }
        return m_temp;
    }

    const std::filesystem::path& base(std::string_view identifier) {
        const std::filesystem::path& temp_folder = temp();
        if (m_base.empty() || m_identifier != identifier) {
            m_identifier = identifier;
            m_base = temp_folder / (m_identifier + "-" + std::to_string(effective_uid()));
            drop_base_fd();
        }
        return m_base;
    }

    // The open base kept for the current base path, or -1.
    int base_fd() const { return m_base_fd; }
    void keep_base_fd(int fd) {
        drop_base_fd();
        m_base_fd = fd;
    }
    void drop_base_fd() {
        if (m_base_fd >= 0) ::close(std::exchange(m_base_fd, -1));
    }

  private:
    static constexpr std::array<const char*, 4> kVariables = {"TMPDIR", "TMP", "TEMP", "TEMPDIR"};

    // True when every variable is as at the last call; remembers the new values otherwise.
    bool variables_unchanged() {
        bool same = m_known;
        for (std::size_t i = 0; i < kVariables.size(); ++i) {
            const char* value = std::getenv(kVariables[i]);
            std::optional<std::string>& kept = m_values[i];
            if (value ? kept && *kept == value : !kept) continue;
            same = false;
            if (value) {
                kept = value;
            } else {
                kept.reset();
            }
        }
        m_known = true;
        return same;
    }

    bool m_known = false;
    std::array<std::optional<std::string>, kVariables.size()> m_values;
    std::filesystem::path m_temp;
    std::string m_identifier;
    std::filesystem::path m_base;
    int m_base_fd = -1;
};

ThreadFolders& thread_folders() {
    thread_local ThreadFolders folders;
    return folders;
}

// What keeps the folder described by `st` (taken without following links) from being a
// private base; empty when nothing does.
std::string why_not_private(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return "is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "is not a folder";
    if (st.st_uid != effective_uid()) {
        return "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    }
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("other users may enter it (mode ") + mode +
               "; only the owner may: chmod 700)";
    }
    return {};
}

std::unexpected<Error> refuse_base(const std::filesystem::path& base, const std::string& why) {
    return fail("私有临时文件夹不可用: " + base.string() + ": " + why);
}

// Checks that `base` is a folder of this user, not a link, that no one else may enter, and
// creates it owner-only when it is missing. Only the owner can rename or remove an entry of a
// sticky temp folder, so a base that passes stays this user's.
Result<void> verify_private_folder(const std::filesystem::path& base) {
    auto refuse = [&](const std::string& why) { return refuse_base(base, why); };
    struct stat st;
    if (::lstat(base.c_str(), &st) != 0) {
        if (errno != ENOENT) return refuse(os_error_text(errno));
        // The mode leaves out everyone but the owner whatever the umask; a folder someone
        // else made in between fails the checks below.
        if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST)
            return refuse(os_error_text(errno));
        if (::lstat(base.c_str(), &st) != 0) return refuse(os_error_text(errno));
    }
    if (std::string why = why_not_private(st); !why.empty()) return refuse(why);
    return {};
}

}  // namespace

// A page asks for the size of its print folder with every "getDirectorySize", so the folders are
// found once per thread and kept with the variables they came from: finding the temp folder
// costs a system call, and a lock shared by the runtime's workers would make them wait for each
// other on every request.
Result<std::filesystem::path> temp_folder() { return thread_folders().temp(); }

// The base is a folder of its own under the temp folder rather than $XDG_RUNTIME_DIR: the
// runtime folder is a small memory-backed file system that goes at logout and is missing in
// sessions without a login manager, while print files are as large as their documents and stay
// after the job. The temp folder itself is shared by every user and is never the base.
Result<std::filesystem::path> print_base_folder(std::string_view identifier) {
    const std::filesystem::path& base = thread_folders().base(identifier);
    // Checked on every call: the folder may have been removed (temp cleaners) and made again
    // by someone else since the last one.
    if (auto verified = verify_private_folder(base); !verified) return fail(verified.error().text);
    return base;
}

Result<std::filesystem::path> private_temp_folder(std::string_view name) {
    std::filesystem::path folder =
        thread_folders().temp() / (std::string(name) + "-" + std::to_string(effective_uid()));
    if (auto verified = verify_private_folder(folder); !verified)
        return fail(verified.error().text);
    return folder;
}

namespace posix {

// The kept descriptor always names the folder that passed the checks: only this user (or root)
// can rename or remove an entry of the sticky temp folder, so no one can swap another folder in
// below it. It is checked again through the descriptor on every call (one fstat, no path to
// walk), so a base whose mode or owner was changed since is refused as print_base_folder
// refuses it. A base that was removed (temp cleaners) is still open but can no longer be
// entered; the caller sees that when a name below it cannot be opened and asks by_path.
Result<int> print_base_descriptor(std::string_view identifier, BaseLookup lookup) {
    ThreadFolders& folders = thread_folders();
    const std::filesystem::path& base = folders.base(identifier);
    if (lookup == BaseLookup::kept && folders.base_fd() >= 0) {
        struct stat st;
        if (::fstat(folders.base_fd(), &st) == 0 && why_not_private(st).empty())
            return folders.base_fd();
    }
    folders.drop_base_fd();
    if (auto verified = verify_private_folder(base); !verified) return fail(verified.error().text);
    // Whatever is at the path now is what gets checked through the descriptor: a folder that
    // replaced the verified one in between is held to the same checks.
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        return refuse_base(base, error == ELOOP ? "is a symbolic link" : os_error_text(error));
    }
    struct stat st;
    std::string why = ::fstat(fd, &st) == 0 ? why_not_private(st) : os_error_text(errno);
    if (!why.empty()) {
        ::close(fd);
        return refuse_base(base, why);
    }
    folders.keep_base_fd(fd);
    return fd;
}

}  // namespace posix

Result<std::filesystem::path> data_folder(std::string_view identifier) {
    return xdg_folder("XDG_DATA_HOME", ".local/share") / identifier;
}

Result<std::filesystem::path> cache_folder(std::string_view identifier) {
    return xdg_folder("XDG_CACHE_HOME", ".cache") / identifier;
}

}  // namespace merivane::platform
