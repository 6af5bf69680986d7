#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace merivane {

// Limits of one download. A transfer that receives nothing for `no_data` fails, and so does a
// connection attempt that takes longer than `connect`; a download that keeps receiving data
// has no time limit. Only tests shorten them.
struct DownloadLimits {
    std::chrono::seconds no_data{60};
    std::chrono::seconds connect{60};
};

// Fetches an http or https address (redirects followed, at most 10) and streams the body into
// `file`, which is created or truncated once a 2xx response has arrived. Each chunk is written
// before the next is read. On failure the error text is the reply's data and the file keeps
// whatever was written. The transfer runs on the blocking pool.
asio::awaitable<Result<void>> download_pdf(std::string url, std::filesystem::path file,
                                           DownloadLimits limits = {});

// The blocking transfer itself, for callers that are already off the runtime.
Result<void> download_pdf_blocking(const std::string& url, const std::filesystem::path& file,
                                   const DownloadLimits& limits = {});

// The standard reason phrase of an HTTP status code, or "<unknown status code>".
std::string http_reason_phrase(long code);

}  // namespace merivane
