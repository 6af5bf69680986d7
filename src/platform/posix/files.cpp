#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/posix/print_base.hpp"

namespace merivane::platform {
namespace {

// The removal and listing texts are the system's message alone ("path: Operation not
// permitted" in a clearing report); the texts of a file being written also carry the number.
std::string os_error_text(int error) { return std::system_category().message(error); }

std::string numbered_error_text(int error) {
    return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

enum class RawKind { folder, link, other, unknown };

// The kind of an entry without following links: from the listing when it says, from lstat
// otherwise.
RawKind entry_kind(int dir_fd, const dirent& entry) {
    switch (entry.d_type) {
        case DT_DIR:
            return RawKind::folder;
        case DT_LNK:
            return RawKind::link;
        case DT_UNKNOWN:
            break;
        default:
            return RawKind::other;
    }
    struct stat st;
    if (fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return RawKind::unknown;
    if (S_ISDIR(st.st_mode)) return RawKind::folder;
    if (S_ISLNK(st.st_mode)) return RawKind::link;
    return RawKind::other;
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
            ::close(fd);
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

    // The next entry other than "." and "..", or nullptr at the end or on a read error (then
    // error() says which).
    const dirent* next() {
        for (;;) {
            errno = 0;
            const dirent* entry = readdir(m_dir);
            if (!entry) m_error = errno;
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
        if (entry_kind(fd, *entry) == RawKind::folder) {
            std::string child = entry->d_name;
            OpenFolder below(fd, child.c_str(), O_NOFOLLOW);
            levels.push_back({std::move(below), std::move(child)});
        } else if (unlinkat(fd, entry->d_name, 0) != 0 && errno != ENOENT) {
            note(errno);
        }
    }
    return 0;
}

// Removes one entry below `dir_fd` (or a path with AT_FDCWD): a folder with everything below
// it, anything else (links included) by itself. Returns 0 when it is gone (also when it was
// gone already).
int remove_entry(int dir_fd, const std::string& name) {
    struct stat st;
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    if (S_ISDIR(st.st_mode)) return remove_tree(dir_fd, name);
    if (unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) return errno;
    return 0;
}

// The total size of the files directly inside the open folder `fd`, which it closes; 0 when
// `fd` is -1.
std::uint64_t measure_open_folder(int fd) {
    // Read with getdents64 into a buffer on the stack: a page asks for this on every request,
    // and opendir's buffer and extra calls would cost more than the listing itself.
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
    ::close(fd);
    return total;
}

}  // namespace

Result<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder) {
    OpenFolder open(AT_FDCWD, folder.c_str(), 0);
    if (!open.ok()) return fail(os_error_text(open.error()));
    std::vector<FolderEntry> entries;
    while (const dirent* entry = open.next()) {
        FolderEntry listed{entry->d_name, EntryKind::file, 0};
        switch (entry_kind(open.fd(), *entry)) {
            case RawKind::folder:
                listed.kind = EntryKind::folder;
                break;
            case RawKind::link:
                listed.kind = EntryKind::link;
                break;
            case RawKind::other:
            case RawKind::unknown: {
                // The listing carries no sizes here; lstat gives it without following.
                struct stat st;
                if (fstatat(open.fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                    listed.size = static_cast<std::uint64_t>(st.st_size);
                break;
            }
        }
        entries.push_back(std::move(listed));
    }
    if (open.error() != 0) return fail(os_error_text(open.error()));
    return entries;
}

std::uint64_t measure_files(const std::filesystem::path& folder) {
    return measure_files(folder.c_str());
}

std::uint64_t measure_files(const std::filesystem::path::value_type* folder) {
    return measure_open_folder(::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

Result<std::uint64_t> measure_print_folder_files(std::string_view identifier,
                                                 std::string_view name) {
    auto base = posix::print_base_descriptor(identifier, posix::BaseLookup::kept);
    if (!base) return fail(std::move(base.error().text));
    // A longer name names no folder; the base is still checked first, as for any name.
    char folder[NAME_MAX + 1];
    if (name.size() > NAME_MAX) return 0;
    std::memcpy(folder, name.data(), name.size());
    folder[name.size()] = 0;
    // A print folder that is a link is followed, as it is when measured by path: only this
    // user can make entries in the base.
    int fd = ::openat(*base, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        // The base may have been removed, and perhaps made again, since it was opened: the
        // kept descriptor then names a folder that can no longer be entered. Look once more
        // by path; a folder that really is missing measures 0.
        base = posix::print_base_descriptor(identifier, posix::BaseLookup::by_path);
        if (!base) return fail(std::move(base.error().text));
        fd = ::openat(*base, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    return measure_open_folder(fd);
}

Result<void> remove_no_follow(const std::filesystem::path& entry) {
    if (int error = remove_entry(AT_FDCWD, entry.native())) return fail(os_error_text(error));
    return {};
}

std::vector<std::string> clear_folder(const std::filesystem::path& folder) {
    std::vector<std::string> failures;
    OpenFolder open(AT_FDCWD, folder.c_str(), 0);
    if (!open.ok()) return failures;
    // The names are taken first so that removing never disturbs the listing. Each entry is
    // removed relative to the open folder, so a folder swapped for a link meanwhile is not
    // followed.
    for (const std::string& name : open.names()) {
        if (int error = remove_entry(open.fd(), name))
            failures.push_back((folder / name).string() + ": " + os_error_text(error));
    }
    return failures;
}

Result<OutputFile> OutputFile::create(const std::filesystem::path& path) {
    // O_NOFOLLOW: never truncate what a planted symbolic link points at. Open for reading too:
    // a reader may take the written content back through this descriptor.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return fail(numbered_error_text(errno));
    return OutputFile(fd);
}

Result<OutputFile> OutputFile::create_temp(const std::filesystem::path& folder,
                                           std::string_view prefix, std::string_view suffix,
                                           std::filesystem::path& path) {
    std::string pattern =
        (folder / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
    // mkostemps creates the file with O_EXCL and mode 0600: a name that exists, a link
    // included, is never opened.
    int fd = ::mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) return fail(numbered_error_text(errno));
    path = std::move(pattern);
    return OutputFile(fd);
}

Result<void> OutputFile::write(std::span<const char> data) {
    int fd = static_cast<int>(m_handle);
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(numbered_error_text(errno));
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> OutputFile::close() {
    if (m_handle == -1) return {};
    int fd = static_cast<int>(std::exchange(m_handle, -1));
    if (::close(fd) != 0) return fail(numbered_error_text(errno));
    return {};
}

namespace {

std::string errno_text(int error) { return std::strerror(error); }

Result<void> write_all(int fd, std::span<const std::uint8_t> content) {
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Writes, flushes and sets the mode of a freshly created temporary file, then closes it.
Result<void> fill_file(int fd, std::span<const std::uint8_t> content, mode_t mode) {
    auto written = write_all(fd, content);
    if (!written) {
        ::close(fd);
        return written;
    }
    if (::fsync(fd) != 0 || ::fchmod(fd, mode) != 0) {
        int err = errno;
        ::close(fd);
        return fail(errno_text(err));
    }
    if (::close(fd) != 0) return fail(errno_text(errno));
    return {};
}

// Renames the written temporary file `temp` over `target` in `folder`, durably; removes it
// when the rename fails.
Result<void> put_in_place(const std::string& temp, const std::filesystem::path& target,
                          const std::filesystem::path& folder) {
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return fail("cannot replace " + target.string() + ": " + errno_text(err));
    }
    // Make the rename itself durable.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace

Result<void> replace_file_atomically(const std::filesystem::path& target,
                                     std::span<const std::uint8_t> content, FileMode mode) {
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    std::string pattern = (folder / ("." + target.filename().string() + ".update-XXXXXX")).string();
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        return fail("cannot create a temporary file in " + folder.string() + ": " +
                    errno_text(errno));
    if (auto filled = fill_file(fd, content, mode == FileMode::executable ? 0755 : 0644); !filled) {
        ::unlink(pattern.c_str());
        return fail("cannot write " + pattern + ": " + filled.error().text);
    }
    return put_in_place(pattern, target, folder);
}

Result<void> replace_file_atomically(const std::filesystem::path& target,
                                     const std::filesystem::path& source, FileMode mode) {
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return fail("cannot read " + source.string() + ": " + errno_text(errno));
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    std::string pattern = (folder / ("." + target.filename().string() + ".update-XXXXXX")).string();
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        ::close(in);
        return fail("cannot create a temporary file in " + folder.string() + ": " +
                    errno_text(err));
    }
    // A buffer of a fixed size, whatever the size of the file.
    std::vector<std::uint8_t> buffer(1 << 16);
    Result<void> copied;
    for (;;) {
        ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            copied = fail("cannot read " + source.string() + ": " + errno_text(errno));
            break;
        }
        if (n == 0) break;
        copied = write_all(fd, std::span(buffer.data(), static_cast<std::size_t>(n)));
        if (!copied) {
            copied = fail("cannot write " + pattern + ": " + copied.error().text);
            break;
        }
    }
    ::close(in);
    if (copied) {
        copied = fill_file(fd, {}, mode == FileMode::executable ? 0755 : 0644);
        if (!copied) copied = fail("cannot write " + pattern + ": " + copied.error().text);
    } else {
        ::close(fd);
    }
    if (!copied) {
        ::unlink(pattern.c_str());
        return copied;
    }
    return put_in_place(pattern, target, folder);
}

Result<std::filesystem::path> write_temp_file(const std::filesystem::path& folder,
                                              std::string_view prefix, std::string_view suffix,
                                              std::span<const std::uint8_t> content) {
    std::string pattern =
        (folder / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
    int fd = ::mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0)
        return fail("cannot create a temporary file in " + folder.string() + ": " +
                    errno_text(errno));
    if (auto filled = fill_file(fd, content, 0644); !filled) {
        ::unlink(pattern.c_str());
        return fail("cannot write " + pattern + ": " + filled.error().text);
    }
    return std::filesystem::path(pattern);
}

}  // namespace merivane::platform
