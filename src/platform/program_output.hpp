#pragma once

// What a failed program said, shortened for an error text. Shared by the process
// implementations of every system.

#include <cstddef>
#include <string>

namespace merivane::platform {

// The last `count` non-empty lines of `text` (CR LF or LF endings, trailing blanks dropped),
// joined with "; ".
std::string last_lines(const std::string& text, std::size_t count);

// Keeps a growing capture of a program's output bounded: only its end is ever reported.
void trim_capture(std::string& output);

}  // namespace merivane::platform
