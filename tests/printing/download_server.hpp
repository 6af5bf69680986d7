#pragma once

// What the download tests need around them on both builds: the loopback test server
// (tests/printing/http_server.py) and scratch folders. The Linux build starts the server
// itself; the Windows build finds the one run_under_wine.py --servers started.

#include <filesystem>
#include <memory>
#include <string>

namespace merivane::testing {

class DownloadServer {
  public:
    virtual ~DownloadServer() = default;
    virtual std::string url(const std::string& path) const = 0;
};

std::unique_ptr<DownloadServer> start_download_server();

// A new, empty folder for one test.
std::filesystem::path make_scratch_dir(const std::string& stem);

}  // namespace merivane::testing
