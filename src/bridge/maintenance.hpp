#pragma once

// Print-folder and cache maintenance behind the "getDirectorySize", "clearDirectory" and
// "clearCache" requests. Plain synchronous file-system work; every function blocks the calling
// thread while it runs and none of them throws.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "core/result.hpp"
#include "platform/system.hpp"

namespace merivane {

// The print folder that requests use when they name none.
inline constexpr std::string_view kDefaultPrintFolder = "taviroprint";

// The folders below the cache folder (platform::cache_folder) in which the webview keeps its
// disk caches, relative and with "/" as separator.
//
// WebKitGTK 2.50 writes only the network cache there ("WebKitCache/Version 17/..."); the other
// entries it puts in that folder (CacheStorage, the DOM Cache API of service workers, and
// hsts-storage.sqlite) are website data, not caches, and stay.
inline constexpr std::array<std::string_view, 1> kWebKitGtkCacheFolders = {"WebKitCache"};
// WebView2 keeps the default profile's HTTP cache, compiled scripts and GPU shaders in these
// three folders of its user-data folder; cookies, Local Storage, IndexedDB and the rest of
// "EBWebView/Default" are the user's data and stay.
inline constexpr std::array<std::string_view, 3> kWebView2CacheFolders = {
    "EBWebView/Default/Cache", "EBWebView/Default/Code Cache", "EBWebView/Default/GPUCache"};
// The folders of this build's webview, emptied in this order.
inline constexpr std::span<const std::string_view> kBrowserCacheFolders =
    platform::kSystem == platform::System::windows
        ? std::span<const std::string_view>(kWebView2CacheFolders)
        : std::span<const std::string_view>(kWebKitGtkCacheFolders);

// True when `name` may name a print folder: one plain name directly inside the temporary
// folder (no "/", "\", ":", "..", no NUL byte) with at least one character that is neither
// "." nor a space.
bool is_valid_print_folder_name(std::string_view name);

// The name of the print folder for a request: `name` (see resolve_print_folder), or the
// default when there is none. Fails like resolve_print_folder.
Result<std::string_view> print_folder_name(std::optional<std::string_view> name);

// The print folder for a request: `name` is the request's "directory" member when it is a
// string, nullopt otherwise (the default folder). Fails with "非法的目录名: " + the name as
// received. Neither creates nor examines the folder; the App form fails as App::temp_dir does
// when the user's private base cannot be used.
Result<std::filesystem::path> resolve_print_folder(const std::filesystem::path& temp_dir,
                                                   std::optional<std::string_view> name);
Result<std::filesystem::path> resolve_print_folder(const App& app,
                                                   std::optional<std::string_view> name);

// The total size in bytes of the files directly inside `folder`. Sub-folders and symbolic
// links are skipped, not followed. A folder that is missing or cannot be listed measures 0.
std::uint64_t measure_print_folder(const std::filesystem::path& folder);
std::uint64_t measure_print_folder(const std::filesystem::path::value_type* folder);

// The size of the print folder `name` (a name that print_folder_name accepted) of the user's
// private base, counted as measure_print_folder counts it. Fails as App::temp_dir does when the
// base cannot be used. Asked on every "getDirectorySize": on POSIX the verified base is kept
// open per thread and checked through that descriptor instead of being looked up by path.
Result<std::uint64_t> measure_print_folder(const App& app, std::string_view name);

// Removes every entry of `folder` and keeps the folder itself. Sub-folders go with everything
// below them; symbolic links are removed themselves, never followed. Returns one text per
// entry that could not be removed, "full path: reason", in listing order; empty on success. A
// folder that is missing or cannot be listed counts as already empty.
std::vector<std::string> clear_print_folder(const std::filesystem::path& folder);

// Empties the webview's disk-cache folders below `cache_dir` (the folders themselves stay).
// Files that cannot be removed (for instance held by the running webview) stay; nothing is
// reported.
void clear_browser_cache(const std::filesystem::path& cache_dir);
void clear_browser_cache(const App& app);

}  // namespace merivane
