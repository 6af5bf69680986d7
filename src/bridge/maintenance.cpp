#include "bridge/maintenance.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace merivane {
namespace {

std::string os_error_text(int error) { return std::system_category().message(error); }

enum class EntryKind { folder, link, other, unknown };

// The kind of an entry without following links: from the listing when it says, from lstat
// otherwise.
EntryKind entry_kind(int dir_fd, const dirent& entry) {
    switch (entry.d_type) {
        case DT_DIR:
            return EntryKind::folder;
        case DT_LNK:
            return EntryKind::link;
        case DT_UNKNOWN:
            break;
        default:
            return EntryKind::other;
    }
    struct stat st;
    if (fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::unknown;
    if (S_ISDIR(st.st_mode)) return EntryKind::folder;
    if (S_ISLNK(st.st_mode)) return EntryKind::link;
    return EntryKind::other;
}

bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// An open folder that closes itself.
class OpenFolder {
  public:
    // Opens `name` below `parent_fd` (or an absolute or relative path with AT_FDCWD).
    OpenFolder(int parent_fd, const char* name, int extra_flags) {
        int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags);
        if (fd < 0) {
            m_error = errno;
            return;
        }
        m_dir = fdopendir(fd);
        if (!m_dir) {
            m_error = errno;
            close(fd);
        }
    }
    OpenFolder(OpenFolder&& other) noexcept
        : m_dir(std::exchange(other.m_dir, nullptr)), m_error(other.m_error) {}
    OpenFolder& operator=(OpenFolder&&) = delete;
    ~OpenFolder() {
        if (m_dir) closedir(m_dir);
    }

    bool ok() const { return m_dir != nullptr; }
    int error() const { return m_error; }
    int fd() const { return dirfd(m_dir); }

    // The next entry other than "." and "..", or nullptr at the end or on a read error.
    const dirent* next() {
        for (;;) {
            const dirent* entry = readdir(m_dir);
            if (!entry || !is_dot_or_dot_dot(entry->d_name)) return entry;
        }
    }

    // The names of all entries, in listing order.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        while (const dirent* entry = next()) out.emplace_back(entry->d_name);
        return out;
    }

  private:
    DIR* m_dir = nullptr;
    int m_error = 0;
};

// Removes the folder `name` below `parent_fd` with everything below it, without following
// links. Goes on past failures so that as much as possible goes; returns the first failure's
// error number when the folder itself could not be removed, 0 when it is gone.
int remove_tree(int parent_fd, const std::string& name) {
    struct Level {
        OpenFolder folder;
        std::string name;
    };
    int first_error = 0;
    auto note = [&first_error](int error) {
        if (first_error == 0) first_error = error;
    };
    // Levels are kept on the heap so that depth costs no stack.
    std::vector<Level> levels;
    levels.push_back({OpenFolder(parent_fd, name.c_str(), O_NOFOLLOW), name});
    while (!levels.empty()) {
        Level& level = levels.back();
        const dirent* entry = level.folder.ok() ? level.folder.next() : nullptr;
        if (!entry) {
            if (!level.folder.ok()) note(level.folder.error());
            std::string done = std::move(level.name);
            levels.pop_back();
            int above = levels.empty() ? parent_fd : levels.back().folder.fd();
            if (unlinkat(above, done.c_str(), AT_REMOVEDIR) != 0) {
                if (errno == ENOENT) continue;
                note(errno);
                if (levels.empty()) return first_error;
            }
            continue;
        }
        int fd = level.folder.fd();
        if (entry_kind(fd, *entry) == EntryKind::folder) {
            std::string child = entry->d_name;
            OpenFolder below(fd, child.c_str(), O_NOFOLLOW);
            levels.push_back({std::move(below), std::move(child)});
        } else if (unlinkat(fd, entry->d_name, 0) != 0 && errno != ENOENT) {
            note(errno);
        }
    }
    return 0;
}

// Removes one entry of an open folder: a folder with everything below it, anything else
// (links included) by itself. Returns 0 when it is gone (also when it was gone already).
int remove_entry(int dir_fd, const std::string& name) {
    struct stat st;
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    if (S_ISDIR(st.st_mode)) return remove_tree(dir_fd, name);
    if (unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) return errno;
    return 0;
}

}  // namespace

bool is_valid_print_folder_name(std::string_view name) {
    if (name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) return false;
    if (name.find("..") != std::string_view::npos) return false;
    return name.find_first_not_of(". ") != std::string_view::npos;
}

Result<std::string_view> print_folder_name(std::optional<std::string_view> name) {
    std::string_view chosen = name.value_or(kDefaultPrintFolder);
    if (!is_valid_print_folder_name(chosen)) return fail("非法的目录名: " + std::string(chosen));
    return chosen;
}

Result<std::filesystem::path> resolve_print_folder(const std::filesystem::path& temp_dir,
                                                   std::optional<std::string_view> name) {
    auto chosen = print_folder_name(name);
    if (!chosen) return fail(std::move(chosen.error().text));
    return temp_dir / std::filesystem::path(std::string(*chosen));
}

Result<std::filesystem::path> resolve_print_folder(const App& app,
                                                   std::optional<std::string_view> name) {
    auto chosen = print_folder_name(name);
    if (!chosen) return fail(std::move(chosen.error().text));
    auto base = app.temp_dir();
    if (!base) return fail(std::move(base.error().text));
    return *base / std::filesystem::path(std::string(*chosen));
}

std::uint64_t measure_print_folder(const std::filesystem::path& folder) {
    return measure_print_folder(folder.c_str());
}

std::uint64_t measure_print_folder(const char* folder) {
    // Read with getdents64 into a buffer on the stack: a page asks for this on every request,
    // and opendir's buffer and extra calls would cost more than the listing itself.
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::uint64_t total = 0;
    alignas(dirent64) char buffer[16 * 1024];
    for (;;) {
        ssize_t got = getdents64(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            // The listing tells folders and links apart; sizes come from lstat.
            if (entry->d_type == DT_DIR || entry->d_type == DT_LNK) continue;
            if (is_dot_or_dot_dot(entry->d_name)) continue;
            struct stat st;
            if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
            total += static_cast<std::uint64_t>(st.st_size);
        }
    }
    close(fd);
    return total;
}

std::vector<std::string> clear_print_folder(const std::filesystem::path& folder) {
    std::vector<std::string> failures;
    OpenFolder open(AT_FDCWD, folder.c_str(), 0);
    if (!open.ok()) return failures;
    // The names are taken first so that removing never disturbs the listing.
    for (const std::string& name : open.names()) {
        if (int error = remove_entry(open.fd(), name))
            failures.push_back((folder / name).string() + ": " + os_error_text(error));
    }
    return failures;
}

void clear_browser_cache(const std::filesystem::path& cache_dir) {
    for (std::string_view relative : kBrowserCacheFolders) {
        std::filesystem::path folder = cache_dir / relative;
        OpenFolder open(AT_FDCWD, folder.c_str(), 0);
        if (!open.ok()) continue;
        for (const std::string& name : open.names()) remove_entry(open.fd(), name);
    }
}

void clear_browser_cache(const App& app) {
    // No cache folder known: nothing is cleared relative to the working folder.
    if (auto folder = app.cache_dir(); !folder.empty()) clear_browser_cache(folder);
}

}  // namespace merivane
