#pragma once

// Paths and the UTF-8 text that requests, the configuration and the portable code carry them
// in. A std::filesystem::path made from a plain std::string takes the system's narrow
// encoding, which on Windows is the C runtime's locale (Latin-1 under mingw), not UTF-8: a
// Chinese folder name would become a different, garbled folder. Every conversion between a
// UTF-8 string and a path goes through these two functions instead.

#include <filesystem>
#include <string>
#include <string_view>

namespace merivane::platform {

// The path named by `utf8`. On POSIX the bytes as they are; on Windows the text widened from
// UTF-8 to UTF-16 (an invalid sequence becomes U+FFFD).
std::filesystem::path path_from_utf8(std::string_view utf8);

// The UTF-8 text of `path`; the inverse of path_from_utf8. Never throws.
std::string utf8_from_path(const std::filesystem::path& path);

}  // namespace merivane::platform
