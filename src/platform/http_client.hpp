#pragma once

// The one HTTP client of the program: libcurl on Linux, WinHTTP on Windows. The print download
// and the update facility both fetch through it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace merivane::platform {

struct HttpRequest {
    std::string url;  // http or https
    std::string accept;
    std::string user_agent;
    std::chrono::seconds connect_timeout{30};
    // The transfer fails when nothing arrives for this long.
    std::chrono::seconds stall_timeout{60};
    // 0: no overall limit.
    std::chrono::seconds total_timeout{0};
    // Asked before each request of the transfer, the first and every redirect's, with the
    // address that request goes to (scheme, host, port and path as the client reads them);
    // a non-empty answer is sent as that request's Cookie header. Without it, and whatever
    // the servers set, no request carries a cookie.
    std::function<std::string(const std::string& url)> cookie_header;
};

// Where a transfer stopped.
enum class HttpStage {
    setup,     // the client itself could not be set up; nothing was sent
    request,   // no final response arrived (address, connection, redirects, headers)
    body,      // the final response arrived, its body did not arrive whole
    receiver,  // the receiver refused the response or a piece of its body
};

struct HttpFailure {
    HttpStage stage = HttpStage::request;
    std::string text;  // the receiver's own text, or what went wrong with the transfer
};

// Takes the final response of a transfer. Called on the thread that called http_get_stream.
class HttpReceiver {
  public:
    virtual ~HttpReceiver() = default;
    // The status of the final response (redirects already followed). An error ends the
    // transfer with that text.
    virtual Result<void> on_response(long status) = 0;
    // The length the final response announces (Content-Length), when it announces one; called
    // after on_response and before the first piece. It serves only to prepare room.
    virtual void on_announced_length(std::uint64_t bytes) {}
    // The media type the final response names (its Content-Type, as the server wrote it), when
    // it names one; called after on_response and before the first piece.
    virtual void on_content_type(std::string_view type) {}
    // One piece of the body, in order. An error ends the transfer with that text.
    virtual Result<void> on_body(std::span<const char> piece) = 0;
};

// A blocking GET. Redirects (301, 302, 303, 307 and 308 with a Location) are followed, at
// most 10, to http and https addresses only; any other status is the final response and goes
// to the receiver, whatever its class. Returns the final status. Call it from a blocking-pool
// thread, never from a runtime worker or the UI thread.
std::expected<long, HttpFailure> http_get_stream(const HttpRequest& request,
                                                 HttpReceiver& receiver);

inline constexpr int kMaxRedirects = 10;

// The standard reason phrase of a status code, or "<unknown status code>".
std::string_view http_reason_phrase(long status);

// "404 Not Found": the code and its standard reason phrase, whatever the server wrote.
std::string http_status_text(long status);

}  // namespace merivane::platform
