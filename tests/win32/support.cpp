/*
 * Gives the Windows tests their file, environment and path helpers. A ScratchFolder makes its
 * directory on construction and deletes it on destruction, so the files a test puts there live as
 * long as the object. Failed reads and writes throw, which ends the test at once, while an unset
 * variable or a file that never appears comes back as nullopt for the caller to judge.
 */
#include "support.hpp"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/folders.hpp"

namespace merivane::test {

ScratchFolder::ScratchFolder() {
    std::random_device random;
    auto base = platform::temp_folder();
    if (!base) throw std::runtime_error(base.error().text);
    m_path = *base / ("merivane-test-" + std::to_string(random()));
    fs::create_directories(m_path);
}

ScratchFolder::~ScratchFolder() {
    // The error_code overload reports a failed removal without throwing, since an exception
    // leaving a destructor would end the program.
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_file(const fs::path& path, std::size_t size) {
    write_file(path, std::string(size, 'x'));
}

std::optional<std::string> env(const char* name) {
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
}

std::optional<std::string> wait_for_file(const fs::path& path, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // An error while looking counts as "not there yet", so polling goes on until the deadline.
        std::error_code ec;
        if (fs::exists(path, ec)) return read_file(path);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

fs::path executable_folder() {
    wchar_t buffer[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return fs::path(std::wstring(buffer, length)).parent_path();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Text after the last newline is dropped: "a\n\nb" gives "a" and "".
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

}  // namespace merivane::test
