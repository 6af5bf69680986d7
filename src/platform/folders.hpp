#pragma once

// Where the client keeps its files. One implementation per operating system; portable code
// asks here instead of reading environment variables or known-folder APIs itself. Every
// function may be called from any thread and blocks only for the system calls it makes.

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace merivane::platform {

// The current user's temporary folder (GetTempPath2W, or GetTempPathW where that does not
// exist, on Windows; TMPDIR and its relatives on POSIX).
Result<std::filesystem::path> temp_folder();

// The folder that the print folders are created in. On Windows the temporary folder is the
// user's own, so it is that folder; on POSIX it is <temp folder>/<identifier>-<uid>, where the
// temp folder honours TMPDIR, TMP, TEMP and TEMPDIR (/tmp when the one named is not a folder),
// created owner-only when missing and verified on every call: a folder of this user, not a
// link, that no one else may enter. Fails with "私有临时文件夹不可用: " + the folder + what is
// wrong with it; a folder that someone else prepared is never used.
Result<std::filesystem::path> print_base_folder(std::string_view identifier);

// A folder of the client's own in the temporary folder, for files no one else may read or
// replace (the update packages): on Windows <temp folder>/<name> (the temporary folder is the
// user's own), created when missing; on POSIX <temp folder>/<name>-<uid>, created owner-only
// and verified on every call as print_base_folder verifies the print base, failing with the
// same text.
Result<std::filesystem::path> private_temp_folder(std::string_view name);

// The user's local application data joined with the application identifier
// (FOLDERID_LocalAppData on Windows, $XDG_DATA_HOME, by default ~/.local/share, on POSIX).
Result<std::filesystem::path> data_folder(std::string_view identifier);

// The folder below which the webview keeps its disk caches: the local data folder on Windows,
// $XDG_CACHE_HOME (by default ~/.cache) joined with the identifier on POSIX.
Result<std::filesystem::path> cache_folder(std::string_view identifier);

}  // namespace merivane::platform
