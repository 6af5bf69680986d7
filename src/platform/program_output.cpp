/*
 * Condenses the tail of a program's output to one line and cuts a growing capture in place.
 */
#include "platform/program_output.hpp"

#include <vector>

namespace merivane::platform {

std::string last_lines(const std::string& text, std::size_t count) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty()) lines.push_back(line);
        start = end + 1;
    }
    std::string out;
    // Starting at 0 for short texts keeps the unsigned subtraction from wrapping.
    for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
        if (!out.empty()) out += "; ";
        out += lines[i];
    }
    return out;
}

void trim_capture(std::string& output) {
    // Cutting to half the limit spares moving the tail on every append: the next cut comes only
    // after another 128 KiB.
    if (output.size() > 256 * 1024) output.erase(0, output.size() - 128 * 1024);
}

}  // namespace merivane::platform
