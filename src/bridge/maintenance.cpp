/*
 * Resolves, measures and empties print folders and empties the webview's cache folders, leaving
 * the file-system work to the platform layer. Both forms of resolve_print_folder send the name
 * through print_folder_name first, so a path is built only from an accepted name.
 */
#include "bridge/maintenance.hpp"

#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/paths.hpp"

namespace merivane {
using platform::path_from_utf8;

bool is_valid_print_folder_name(std::string_view name) {
    // The explicit length 4 keeps the NUL in the searched set; without it the literal would end
    // before it.
    if (name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) return false;
    // Matches anywhere in the name, so "a..b" is refused too.
    if (name.find("..") != std::string_view::npos) return false;
    // An empty name finds nothing here and is refused; the default replaces only an absent name.
    return name.find_first_not_of(". ") != std::string_view::npos;
}

// The result is a view into the caller's text or the constant, so that text must outlive it.
Result<std::string_view> print_folder_name(std::optional<std::string_view> name) {
    std::string_view chosen = name.value_or(kDefaultPrintFolder);
    if (!is_valid_print_folder_name(chosen)) return fail("非法的目录名: " + std::string(chosen));
    return chosen;
}

Result<std::filesystem::path> resolve_print_folder(const std::filesystem::path& temp_dir,
                                                   std::optional<std::string_view> name) {
    auto chosen = print_folder_name(name);
    if (!chosen) return fail(std::move(chosen.error().text));
    return temp_dir / path_from_utf8(*chosen);
}

Result<std::filesystem::path> resolve_print_folder(const App& app,
                                                   std::optional<std::string_view> name) {
    // The name is checked before the base is looked up, so a bad name is the error reported even
    // when both would fail.
    auto chosen = print_folder_name(name);
    if (!chosen) return fail(std::move(chosen.error().text));
    auto base = platform::print_base_folder(app.config().identifier);
    if (!base) return fail(std::move(base.error().text));
    return *base / path_from_utf8(*chosen);
}

std::uint64_t measure_print_folder(const std::filesystem::path& folder) {
    return platform::measure_files(folder.c_str());
}

std::uint64_t measure_print_folder(const std::filesystem::path::value_type* folder) {
    return platform::measure_files(folder);
}

Result<std::uint64_t> measure_print_folder(const App& app, std::string_view name) {
    return platform::measure_print_folder_files(app.config().identifier, name);
}

std::vector<std::string> clear_print_folder(const std::filesystem::path& folder) {
    return platform::clear_folder(folder);
}

void clear_browser_cache(const std::filesystem::path& cache_dir) {
    // Whatever cannot be removed (held by the running webview) stays, unreported.
    for (std::string_view relative : kBrowserCacheFolders)
        platform::clear_folder(cache_dir / path_from_utf8(relative).make_preferred());
}

void clear_browser_cache(const App& app) {
    // No cache folder known: nothing is cleared relative to the working folder.
    if (auto folder = platform::cache_folder(app.config().identifier); folder && !folder->empty())
        clear_browser_cache(*folder);
}

}  // namespace merivane
