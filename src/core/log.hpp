#pragma once

#include <string_view>

namespace merivane {

// Console lines. Every line starts with "[taviro] " and is written whole, even when several
// threads log at once.
void log_info(std::string_view text);   // standard output
void log_error(std::string_view text);  // standard error

}  // namespace merivane
