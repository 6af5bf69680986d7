// The maintenance tests' helpers that are the same on every system.
#include "maintenance_support.hpp"

#include <atomic>
#include <fstream>

namespace merivane::testing {

fs::path make_scratch_dir(const std::string& stem) {
    static std::atomic<int> counter = 0;
    fs::path dir = scratch_cases_folder() / (stem + "-" + std::to_string(++counter));
    fs::create_directories(dir);
    return dir;
}

void write_file(const fs::path& path, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    std::string block(size, 'x');
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

}  // namespace merivane::testing
