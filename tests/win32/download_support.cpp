// The surroundings of the download tests in the Windows build: the loopback server that
// run_under_wine.py --servers started, and scratch folders under the temporary folder.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "printing/download_server.hpp"

namespace merivane::testing {
namespace {

class RunningDownloadServer : public DownloadServer {
  public:
    RunningDownloadServer() {
        const char* base = std::getenv("MERIVANE_HTTP_URL");
        if (!base) throw std::runtime_error("MERIVANE_HTTP_URL is not set (run_under_wine.py)");
        m_base = base;
    }
    std::string url(const std::string& path) const override { return m_base + path; }

  private:
    std::string m_base;
};

}  // namespace

std::unique_ptr<DownloadServer> start_download_server() {
    return std::make_unique<RunningDownloadServer>();
}

std::filesystem::path make_scratch_dir(const std::string& stem) {
    static std::atomic<int> counter{0};
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    auto folder =
        std::filesystem::temp_directory_path() /
        ("merivane-" + stem + "-" + std::to_string(stamp) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(folder);
    return folder;
}

}  // namespace merivane::testing
