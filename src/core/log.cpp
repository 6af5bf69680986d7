/*
 * Writes prefixed console lines, each flushed at once, to standard output or standard error.
 */
#include "core/log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace merivane {
namespace {

std::mutex g_log_mutex;

void write_line(std::FILE* stream, std::string_view text) {
    std::string line = "[taviro] ";
    line.append(text);
    line.push_back('\n');
    // The line is already built, so the lock covers only output; one mutex serves both streams,
    // which may share a console.
    std::lock_guard lock(g_log_mutex);
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

}  // namespace

void log_info(std::string_view text) { write_line(stdout, text); }
void log_error(std::string_view text) { write_line(stderr, text); }

}  // namespace merivane
