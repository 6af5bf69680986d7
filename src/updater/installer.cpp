/*
 * Handles the files of an update: writing them, choosing their folder and clearing away what
 * earlier runs left. Writing and folder lookup are passed on to the platform layer, whose errors
 * are returned to the caller. The two clean-up functions report no errors, only a count or whether
 * the folder is empty, so a failed removal does not stop the caller.
 */
#include "updater/installer.hpp"

#include <thread>

#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/paths.hpp"

namespace merivane {

Result<void> replace_file_atomically(const std::filesystem::path& target,
                                     std::span<const std::uint8_t> content) {
    return platform::replace_file_atomically(target, content, platform::FileMode::executable);
}

Result<std::filesystem::path> write_temp_file(const std::filesystem::path& folder,
                                              std::string_view prefix, std::string_view suffix,
                                              std::span<const std::uint8_t> content) {
    return platform::write_temp_file(folder, prefix, suffix, content);
}

// Only puts the path together; unlike update_folder, it does not ask for a private folder to be
// set up.
Result<std::filesystem::path> installer_folder() {
    auto temp = platform::temp_folder();
    if (!temp) return std::unexpected(temp.error());
    return *temp / platform::path_from_utf8(kInstallerFolderName);
}

Result<std::filesystem::path> update_folder() {
    return platform::private_temp_folder(kInstallerFolderName);
}

std::size_t remove_abandoned_downloads(const std::filesystem::path& folder,
                                       std::chrono::seconds quiet) {
    std::size_t removed = 0;
    std::error_code ec;
    const auto now = std::filesystem::file_time_type::clock::now();
    // With the error code, a folder that is missing or cannot be opened gives an empty range, and
    // the result is 0.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = platform::utf8_from_path(entry.path().filename());
        if (!name.starts_with("merivane-") || !name.ends_with(".part")) continue;
        std::error_code stat_error;
        if (!entry.is_regular_file(stat_error)) continue;
        const auto written = entry.last_write_time(stat_error);
        // The error is tested first because a failed last_write_time returns the smallest possible
        // time, which is no real age. With `quiet` at 3600 seconds, a file written 600 seconds ago
        // stays.
        if (stat_error || now - written < quiet) continue;
        if (std::filesystem::remove(entry.path(), stat_error)) ++removed;
    }
    return removed;
}

bool remove_leftover_installers(const std::filesystem::path& folder,
                                std::chrono::milliseconds interval,
                                std::chrono::milliseconds patience) {
    const auto give_up = std::chrono::steady_clock::now() + patience;
    for (;;) {
        // A missing folder counts as empty.
        if (platform::clear_folder(folder).empty()) return true;
        // Gives up before a sleep that would pass the deadline. With an interval of 300 ms and a
        // patience of 1000 ms the tries come at about 0, 300, 600 and 900 ms; even with no
        // patience there is one try.
        if (std::chrono::steady_clock::now() + interval > give_up) return false;
        std::this_thread::sleep_for(interval);
    }
}

}  // namespace merivane
