// A downloaded package kept in a private file until it is installed.
#include <system_error>
#include <utility>

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "updater/updater.hpp"

namespace merivane {

PackageFile::PackageFile(std::filesystem::path path, std::uint64_t size, std::string head)
    : m_path(std::move(path)), m_size(size), m_head(std::move(head)) {}

// Exchanging the path leaves `other` with an empty one, the mark for "no file to remove". A plain
// move leaves the source path unspecified, so both objects might try to delete the same file.
PackageFile::PackageFile(PackageFile&& other) noexcept
    : m_path(std::exchange(other.m_path, {})),
      m_size(other.m_size),
      m_head(std::move(other.m_head)) {}

PackageFile& PackageFile::operator=(PackageFile&& other) noexcept {
    if (this != &other) {
        // Deletes the file held so far before its path is overwritten; without the self-check
        // above, a self-move would delete the object's own file.
        remove();
        m_path = std::exchange(other.m_path, {});
        m_size = other.m_size;
        m_head = std::move(other.m_head);
    }
    return *this;
}

PackageFile::~PackageFile() { remove(); }

Result<PackageFile> PackageFile::write(const std::string& version,
                                       std::span<const std::uint8_t> package) {
    auto folder = update_folder();
    if (!folder) return std::unexpected(folder.error());
    auto file = platform::write_temp_file(*folder, "merivane-" + version + "-", ".part", package);
    if (!file) return std::unexpected(file.error());
    // Clamped because `first` must not be asked for more than the span holds: a 10-byte package
    // gives a 10-byte head.
    auto head = package.first(std::min(package.size(), kHeadSize));
    return PackageFile(std::move(*file), package.size(),
                       std::string(reinterpret_cast<const char*>(head.data()), head.size()));
}

Result<void> PackageFile::rename_with_suffix(std::string_view suffix) {
    std::filesystem::path renamed = m_path;
    renamed.replace_extension(platform::path_from_utf8(suffix));
    std::error_code ec;
    std::filesystem::rename(m_path, renamed, ec);
    if (ec) return fail("cannot rename " + platform::utf8_from_path(m_path) + ": " + ec.message());
    // Updated only after a successful rename, so after a failure the destructor still removes the
    // file under its old name.
    m_path = std::move(renamed);
    return {};
}

void PackageFile::remove() {
    if (m_path.empty()) return;
    std::error_code ignored;
    // The path is cleared before the deletion, so a later call, such as the destructor's, returns
    // early.
    std::filesystem::remove(std::exchange(m_path, {}), ignored);
}

}  // namespace merivane
