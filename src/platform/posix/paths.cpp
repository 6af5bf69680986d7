#include "platform/paths.hpp"

namespace merivane::platform {

// A POSIX path is a byte string; the client's texts are UTF-8 and so are its paths.
std::filesystem::path path_from_utf8(std::string_view utf8) {
    return std::filesystem::path(std::string(utf8));
}

std::string utf8_from_path(const std::filesystem::path& path) { return path.native(); }

}  // namespace merivane::platform
