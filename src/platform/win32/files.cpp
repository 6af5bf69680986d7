#include "platform/files.hpp"

#include <algorithm>
#include <random>
#include <utility>

#include "platform/folders.hpp"
#include "platform/win32/text.hpp"

namespace merivane::platform {
namespace {

using win32::error_text;
using win32::narrow;

bool is_gone(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

EntryKind kind_of(const WIN32_FIND_DATAW& data) {
    // Symbolic links, junctions and mount points carry the name-surrogate bit; other reparse
    // points (deduplicated or cloud files) stand for their own content. A reparse point whose
    // listing gives no tag at all (0 is no valid tag; wine reports Unix links so) may point
    // anywhere, so it is treated as a link too: never followed.
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
        (IsReparseTagNameSurrogate(data.dwReserved0) || data.dwReserved0 == 0))
        return EntryKind::link;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::folder;
    return EntryKind::file;
}

// A reparse point without a tag (only wine reports links so) whose removal calls would act on
// its target: removing such a link deletes the file it points at, or the folder when that is
// empty. It is left in place and reported instead. Links that carry a tag go themselves.
bool is_untagged_link(const std::filesystem::path& path) {
    WIN32_FIND_DATAW data;
    HANDLE find =
        FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return false;
    FindClose(find);
    return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && data.dwReserved0 == 0;
}

bool is_dot_or_dot_dot(const wchar_t* name) {
    return name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0));
}

// Lists `folder`, reporting the Win32 error code on failure.
std::vector<FolderEntry> list_raw(const std::filesystem::path& folder, DWORD& error) {
    std::vector<FolderEntry> entries;
    error = 0;
    std::wstring pattern = (folder / L"*").wstring();
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        // An empty folder still lists "." and ".."; only a drive root can be truly empty.
        if (error == ERROR_FILE_NOT_FOUND) error = 0;
        return entries;
    }
    do {
        if (is_dot_or_dot_dot(data.cFileName)) continue;
        FolderEntry entry{data.cFileName, kind_of(data), 0};
        if (entry.kind == EntryKind::file)
            entry.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        entries.push_back(std::move(entry));
    } while (FindNextFileW(find, &data));
    DWORD last = GetLastError();
    FindClose(find);
    if (last != ERROR_NO_MORE_FILES) error = last;
    return entries;
}

// The kind of one path without following it; ok is false when it cannot be read.
EntryKind kind_of_path(const std::filesystem::path& path, DWORD& error) {
    error = 0;
    WIN32_FIND_DATAW data;
    HANDLE find =
        FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return EntryKind::file;
    }
    FindClose(find);
    return kind_of(data);
}

// Deletes a file or a link; a link to a folder is removed as a folder, without its target.
DWORD remove_single(const std::filesystem::path& path, bool folder) {
    BOOL ok = folder ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
    if (ok) return 0;
    DWORD error = GetLastError();
    return is_gone(error) ? 0 : error;
}

// Removes a folder with everything below it. Levels live on the heap so that depth costs no
// stack; failures are noted and the walk goes on.
DWORD remove_tree(const std::filesystem::path& root) {
    struct Level {
        std::filesystem::path path;
        std::vector<FolderEntry> entries;
        std::size_t next = 0;
    };
    DWORD first_error = 0;
    auto note = [&first_error](DWORD error) {
        if (error != 0 && first_error == 0) first_error = error;
    };
    std::vector<Level> levels;
    DWORD error = 0;
    levels.push_back({root, list_raw(root, error)});
    note(is_gone(error) ? 0 : error);
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.entries.size()) {
            std::filesystem::path done = std::move(level.path);
            levels.pop_back();
            DWORD removed = remove_single(done, true);
            note(removed);
            if (removed != 0 && levels.empty()) return first_error;
            continue;
        }
        const FolderEntry& entry = level.entries[level.next++];
        std::filesystem::path path = level.path / entry.name;
        if (entry.kind == EntryKind::folder) {
            DWORD list_error = 0;
            auto below = list_raw(path, list_error);
            note(is_gone(list_error) ? 0 : list_error);
            levels.push_back({std::move(path), std::move(below)});
        } else if (entry.kind == EntryKind::link && is_untagged_link(path)) {
            note(ERROR_NOT_SUPPORTED);
        } else {
            // A link to a folder has the directory attribute; it goes as a folder, alone.
            DWORD attributes = GetFileAttributesW(path.c_str());
            bool folder_link =
                attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
            note(remove_single(path, folder_link));
        }
    }
    return first_error;
}

std::wstring random_part() {
    static constexpr wchar_t kDigits[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::wstring part;
    for (int i = 0; i < 10; ++i) part.push_back(kDigits[generator() % 36]);
    return part;
}

}  // namespace

Result<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder) {
    DWORD error = 0;
    auto entries = list_raw(folder, error);
    if (error != 0) return fail(error_text(error));
    return entries;
}

std::uint64_t measure_files(const std::filesystem::path& folder) {
    DWORD error = 0;
    std::uint64_t total = 0;
    for (const FolderEntry& entry : list_raw(folder, error))
        if (entry.kind == EntryKind::file) total += entry.size;
    return error == 0 ? total : 0;
}

std::uint64_t measure_files(const std::filesystem::path::value_type* folder) {
    return measure_files(std::filesystem::path(folder));
}

Result<std::uint64_t> measure_print_folder_files(std::string_view identifier,
                                                 std::string_view name) {
    auto base = print_base_folder(identifier);
    if (!base) return fail(std::move(base.error().text));
    return measure_files(*base / win32::widen(name));
}

Result<void> remove_no_follow(const std::filesystem::path& entry) {
    DWORD error = 0;
    EntryKind kind = kind_of_path(entry, error);
    if (error != 0) {
        if (is_gone(error)) return {};
        return fail(error_text(error));
    }
    DWORD removed;
    if (kind == EntryKind::folder) {
        removed = remove_tree(entry);
    } else if (kind == EntryKind::link && is_untagged_link(entry)) {
        removed = ERROR_NOT_SUPPORTED;
    } else {
        DWORD attributes = GetFileAttributesW(entry.c_str());
        bool folder_link =
            attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
        removed = remove_single(entry, folder_link);
    }
    if (removed != 0) return fail(error_text(removed));
    return {};
}

std::vector<std::string> clear_folder(const std::filesystem::path& folder) {
    std::vector<std::string> failures;
    DWORD error = 0;
    // The names are taken first so that removing never disturbs the listing.
    auto entries = list_raw(folder, error);
    if (error != 0) return failures;
    for (const FolderEntry& entry : entries) {
        std::filesystem::path path = folder / entry.name;
        if (auto removed = remove_no_follow(path); !removed)
            failures.push_back(narrow(path.wstring()) + ": " + removed.error().text);
    }
    return failures;
}

Result<OutputFile> OutputFile::create(const std::filesystem::path& path) {
    // Opened without following a reparse point, so a planted link is seen and refused instead
    // of truncating its target.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return fail(error_text(GetLastError()));
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info)) {
        DWORD error = GetLastError();
        CloseHandle(file);
        return fail(error_text(error));
    }
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(file);
        return fail(error_text(ERROR_CANT_ACCESS_FILE));
    }
    if (!SetEndOfFile(file)) {
        DWORD error = GetLastError();
        CloseHandle(file);
        return fail(error_text(error));
    }
    return OutputFile(reinterpret_cast<std::intptr_t>(file));
}

Result<OutputFile> OutputFile::create_temp(const std::filesystem::path& folder,
                                           std::string_view prefix, std::string_view suffix,
                                           std::filesystem::path& path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path name =
            folder / (win32::widen(prefix) + random_part() + win32::widen(suffix));
        // CREATE_NEW never opens what exists at the name, a reparse point included. While it
        // is open others may read it, but neither write nor remove it (the start-up clean-up of
        // the installer folder leaves a download of another running client alone).
        HANDLE file = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            DWORD error = GetLastError();
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
            return fail(error_text(error));
        }
        path = std::move(name);
        return OutputFile(reinterpret_cast<std::intptr_t>(file));
    }
    return fail("every name tried exists");
}

Result<void> OutputFile::write(std::span<const char> data) {
    HANDLE file = reinterpret_cast<HANDLE>(m_handle);
    while (!data.empty()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file, data.data(), chunk, &written, nullptr))
            return fail(error_text(GetLastError()));
        data = data.subspan(written);
    }
    return {};
}

Result<void> OutputFile::close() {
    if (m_handle == -1) return {};
    HANDLE file = reinterpret_cast<HANDLE>(std::exchange(m_handle, -1));
    if (!CloseHandle(file)) return fail(error_text(GetLastError()));
    return {};
}

namespace {

// Creates a file that did not exist, writes and flushes it.
Result<std::filesystem::path> write_new_file(const std::filesystem::path& folder,
                                             const std::wstring& prefix, const std::wstring& suffix,
                                             std::span<const std::uint8_t> content) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path path = folder / (prefix + random_part() + suffix);
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            DWORD error = GetLastError();
            if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
            return fail("cannot create a temporary file in " + narrow(folder.wstring()) + ": " +
                        error_text(error));
        }
        DWORD error = 0;
        for (std::size_t done = 0; error == 0 && done < content.size();) {
            DWORD chunk =
                static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1u << 30));
            DWORD written = 0;
            if (!WriteFile(file, content.data() + done, chunk, &written, nullptr))
                error = GetLastError();
            done += written;
        }
        if (error == 0 && !FlushFileBuffers(file)) error = GetLastError();
        if (!CloseHandle(file) && error == 0) error = GetLastError();
        if (error != 0) {
            DeleteFileW(path.c_str());
            return fail("cannot write " + narrow(path.wstring()) + ": " + error_text(error));
        }
        return path;
    }
    return fail("cannot create a temporary file in " + narrow(folder.wstring()) +
                ": every name tried exists");
}

}  // namespace

Result<void> replace_file_atomically(const std::filesystem::path& target,
                                     std::span<const std::uint8_t> content, FileMode) {
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = L".";
    auto temp =
        write_new_file(folder, L"." + target.filename().wstring() + L".update-", L"", content);
    if (!temp) return fail(std::move(temp.error().text));
    // MOVEFILE_WRITE_THROUGH returns only once the rename is on disk.
    if (!MoveFileExW(temp->c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DWORD error = GetLastError();
        DeleteFileW(temp->c_str());
        return fail("cannot replace " + narrow(target.wstring()) + ": " + error_text(error));
    }
    return {};
}

Result<void> replace_file_atomically(const std::filesystem::path& target,
                                     const std::filesystem::path& source, FileMode) {
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = L".";
    std::filesystem::path temp;
    for (int attempt = 0; temp.empty() && attempt < 100; ++attempt) {
        std::filesystem::path name =
            folder / (L"." + target.filename().wstring() + L".update-" + random_part());
        // The copy fails when the name exists; the system copies in pieces of its own.
        if (CopyFileW(source.c_str(), name.c_str(), TRUE)) {
            temp = std::move(name);
        } else if (DWORD error = GetLastError();
                   error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            return fail("cannot copy " + narrow(source.wstring()) + ": " + error_text(error));
        }
    }
    if (temp.empty())
        return fail("cannot create a temporary file in " + narrow(folder.wstring()) +
                    ": every name tried exists");
    if (!MoveFileExW(temp.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DWORD error = GetLastError();
        DeleteFileW(temp.c_str());
        return fail("cannot replace " + narrow(target.wstring()) + ": " + error_text(error));
    }
    return {};
}

Result<std::filesystem::path> write_temp_file(const std::filesystem::path& folder,
                                              std::string_view prefix, std::string_view suffix,
                                              std::span<const std::uint8_t> content) {
    return write_new_file(folder, win32::widen(prefix), win32::widen(suffix), content);
}

}  // namespace merivane::platform
