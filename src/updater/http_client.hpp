#pragma once

#include <string>

#include "core/result.hpp"

namespace merivane {

struct HttpGet {
    std::string url;
    std::string accept;
    std::string user_agent;
    long connect_timeout_seconds = 30;
    long total_timeout_seconds = 0;  // 0: no overall limit
    // The transfer is abandoned when it moves less than one byte per second for this long.
    long stall_timeout_seconds = 60;
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

// A blocking GET that follows up to ten redirects (http and https only) and keeps the whole
// body in memory. Fails only when no HTTP answer arrived; any status is a response. Call it
// from a blocking-pool thread, never from a runtime worker or the UI thread.
Result<HttpResponse> http_get(const HttpGet& request);

// "404 Not Found": the code and its standard reason phrase, whatever the server wrote.
std::string http_status_text(long status);

}  // namespace merivane
