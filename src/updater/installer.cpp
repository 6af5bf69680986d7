#include "updater/installer.hpp"

#include "platform/files.hpp"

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

}  // namespace merivane
