#pragma once

// File-system work that must not follow links: listing, measuring and removing the entries of
// the print folders and cache folders, and writing files whole. On Windows a "link" is a
// reparse point whose tag has the name-surrogate bit (symbolic links, junctions, mount
// points); on POSIX a symbolic link. None of these functions throws.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace merivane::platform {

enum class EntryKind { file, folder, link };

// One entry of a folder as the listing itself reports it.
struct FolderEntry {
    std::filesystem::path name;
    EntryKind kind = EntryKind::file;
    std::uint64_t size = 0;  // bytes of a file; 0 for folders and links
};

// The entries of `folder` other than "." and "..", in listing order, with kind and size taken
// from the listing (no further call per entry). Fails with the system's text.
Result<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder);

// The total size of the files directly inside `folder`; folders and links are skipped, not
// followed. A folder that is missing or cannot be listed measures 0.
std::uint64_t measure_files(const std::filesystem::path& folder);
// The same for a folder named as the system names it (a path's c_str()), so that a caller
// that asks on every request builds no path object.
std::uint64_t measure_files(const std::filesystem::path::value_type* folder);

// The size of the print folder `name` (one plain name, in UTF-8, valid as a print folder's
// name) of the private base for `identifier` (see print_base_folder), counted as measure_files
// counts it. Fails with the text of print_base_folder when the base cannot be used. On POSIX
// the verified base is kept open on the calling thread between calls, so that a request costs
// no look-up of the base by path.
Result<std::uint64_t> measure_print_folder_files(std::string_view identifier,
                                                 std::string_view name);

// Removes one entry: a folder together with everything below it, a link itself (its target
// stays), anything else as a file. An entry that is already gone counts as removed. Goes on
// past failures below a folder so that as much as possible goes; fails with the system's text
// of the first failure.
Result<void> remove_no_follow(const std::filesystem::path& entry);

// Removes every entry of `folder` and keeps the folder. Returns one text per entry that could
// not be removed, "full path: reason", in listing order; empty on success. A folder that is
// missing or cannot be listed counts as already empty.
std::vector<std::string> clear_folder(const std::filesystem::path& folder);

enum class FileMode { regular, executable };

// A file opened for writing, closed by its destructor (close() reports the failure instead).
// It is open for reading as well: whoever takes the handle can read back what was written
// (the print step reads the downloaded document this way, never through its path again).
class OutputFile {
  public:
    // Creates `path` or truncates it. An existing link at `path` is refused, never followed.
    // Fails with the system's text and its number, "text (os error N)".
    static Result<OutputFile> create(const std::filesystem::path& path);

    // No file.
    OutputFile() = default;
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    ~OutputFile();

    // Writes all of `data`; fails with the system's text.
    Result<void> write(std::span<const char> data);
    Result<void> close();

    // Creates a new file in `folder` named prefix + random part + suffix, readable and writable
    // by its owner only, never reusing an existing name nor following a link planted at it.
    // Returns the open file; `path` receives its name.
    static Result<OutputFile> create_temp(const std::filesystem::path& folder,
                                          std::string_view prefix, std::string_view suffix,
                                          std::filesystem::path& path);

    explicit operator bool() const { return m_handle != -1; }
    // The system's handle: a file descriptor on POSIX, a HANDLE on Windows; -1 when closed.
    std::intptr_t native_handle() const { return m_handle; }

  private:
    explicit OutputFile(std::intptr_t handle) : m_handle(handle) {}
    std::intptr_t m_handle = -1;
};

// Replaces `target` so that it is either the old file or the complete new one: a temporary
// file in the same folder is written, flushed to disk and renamed over the target.
Result<void> replace_file_atomically(const std::filesystem::path& target,
                                     std::span<const std::uint8_t> content, FileMode mode);

// The same with the content of the file `source`, copied piece by piece (never whole in
// memory). A link at `source` is refused, never followed.
Result<void> replace_file_atomically(const std::filesystem::path& target,
                                     const std::filesystem::path& source, FileMode mode);

// Writes `content` to a new file in `folder` named prefix + random part + suffix, never
// reusing an existing name, and returns its path.
Result<std::filesystem::path> write_temp_file(const std::filesystem::path& folder,
                                              std::string_view prefix, std::string_view suffix,
                                              std::span<const std::uint8_t> content);

}  // namespace merivane::platform
