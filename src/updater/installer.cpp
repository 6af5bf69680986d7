#include "updater/installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace merivane {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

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

}  // namespace

Result<void> replace_file_atomically(const std::filesystem::path& target,
                                     std::span<const std::uint8_t> content) {
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    std::string pattern = (folder / ("." + target.filename().string() + ".update-XXXXXX")).string();
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        return fail("cannot create a temporary file in " + folder.string() + ": " +
                    errno_text(errno));
    if (auto filled = fill_file(fd, content, 0755); !filled) {
        ::unlink(pattern.c_str());
        return fail("cannot write " + pattern + ": " + filled.error().text);
    }
    if (::rename(pattern.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(pattern.c_str());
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

}  // namespace merivane
