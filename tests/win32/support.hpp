#pragma once

// Helpers of the Windows tests: scratch folders on the wine drive, whole-file reads and
// writes, links, and waiting for a file that another process writes.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace merivane::test {

namespace fs = std::filesystem;

// A new folder under the temporary folder, removed with everything in it (links themselves,
// never their targets) at the end of the test.
class ScratchFolder {
  public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const fs::path& path() const { return m_path; }
    fs::path operator/(const fs::path& name) const { return m_path / name; }

  private:
    fs::path m_path;
};

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& content);
void write_file(const fs::path& path, std::size_t size);

// The value of an environment variable, nullopt when it is not set.
std::optional<std::string> env(const char* name);

// Waits until `path` exists and returns its content; nullopt after `limit`.
std::optional<std::string> wait_for_file(const fs::path& path, std::chrono::seconds limit);

// The folder of this test executable.
fs::path executable_folder();

// The lines of a text that ends each of them with "\n" (what the recorded arguments hold).
std::vector<std::string> lines_of(const std::string& text);

}  // namespace merivane::test
