#include "platform/paths.hpp"

#include "platform/win32/text.hpp"

namespace merivane::platform {

// A Windows path is UTF-16; the conversion is the system's own, never the C runtime's locale.
std::filesystem::path path_from_utf8(std::string_view utf8) {
    return std::filesystem::path(win32::widen(utf8));
}

std::string utf8_from_path(const std::filesystem::path& path) {
    return win32::narrow(path.native());
}

}  // namespace merivane::platform
