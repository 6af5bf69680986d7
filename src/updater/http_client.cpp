/*
 * Fetches one URL with libcurl into memory and turns status codes into readable text. http_get
 * sets up a fresh easy handle for each call, and libcurl hands it the body piece by piece through
 * on_body, with a Transfer on http_get's stack as the state both share. The call blocks until the
 * transfer ends, then either builds the response from the handle and the collected body or returns
 * the transfer's error. Calls share no state but the one-time libcurl setup, which has to come
 * before the first handle.
 */
#include "updater/http_client.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>

#include "platform/posix/curl_setup.hpp"

namespace merivane {
namespace {

// Several threads may make their first request at once; call_once lets one run the global setup
// while the others wait for it to finish, so none creates a handle on a half-initialised library.
void init_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What on_body needs between calls. The handle is borrowed from http_get, which owns it and keeps
// this struct alive until the transfer is over.
struct Transfer {
    CURL* curl = nullptr;
    std::string body;
    bool reserved = false;
};

// libcurl calls this once for each piece of the body, whose bytes are not null-terminated and
// valid only during the call, so they are copied out by length. Returning any number other than
// the piece's size makes libcurl abort the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    try {
        if (!t->reserved) {
            // Reserving the announced length up front keeps one copy of a large package in
            // memory instead of the doubling steps of a growing buffer.
            t->reserved = true;
            // libcurl reports -1 when the server announced no length, as with a chunked answer;
            // the body then simply grows with each append.
            curl_off_t length = -1;
            // The upper bound matters where size_t is narrower than curl_off_t: with 32 bits, an
            // announced 5 GiB would otherwise be cut to 1 GiB by the cast.
            if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
                    CURLE_OK &&
                length > 0 &&
                static_cast<unsigned long long>(length) < std::numeric_limits<std::size_t>::max())
                t->body.reserve(static_cast<std::size_t>(length));
        }
        // The announced length is only a hint for the reservation; what counts as the body is the
        // bytes that really arrive.
        t->body.append(data, n);
    } catch (...) {
        return 0;  // out of memory: curl ends the transfer with a write error
    }
    return n;
}

}  // namespace

// Succeeds for a 404 or 500 as well, since libcurl is not told to treat such codes as errors;
// callers must look at the status themselves.
Result<HttpResponse> http_get(const HttpGet& request) {
    init_curl();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return fail("cannot create an HTTP request");
    Transfer transfer;
    transfer.curl = curl.get();

    curl_slist* headers = nullptr;
    std::string accept = "Accept: " + request.accept;
    headers = curl_slist_append(headers, accept.c_str());
    // libcurl keeps only the pointer to this list, so the owner must live until the transfer is
    // done.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                            curl_slist_free_all);
    // Starts out empty so that a failure for which libcurl writes no message can be told apart
    // below.
    char error[CURL_ERROR_SIZE] = {0};

    // curl_easy_setopt is variadic, so it needs the raw handle, and numeric options must be passed
    // as long, hence the L suffixes.
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
    // Keeps libcurl from using signals for timeouts, which would be unsafe in a process with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Checked on each redirect, so a server cannot lead the request to another scheme such as file
    // or ftp.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, request.connect_timeout_seconds);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, request.total_timeout_seconds);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, request.stall_timeout_seconds);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    // The proxy variables (https_proxy, http_proxy, all_proxy, no_proxy) apply as libcurl
    // reads them; the status is the final response's, never the proxy tunnel's.
    platform::apply_trust_from_environment(c);

    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        // The buffer's text is more specific than the code's generic one, which serves as the
        // fallback. Whatever part of the body had arrived is dropped with the transfer.
        std::string detail = error[0] ? error : curl_easy_strerror(rc);
        return fail("error sending request for url (" + request.url + "): " + detail);
    }
    HttpResponse response;
    // Has to be read while the handle still exists; it is released when this function returns.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(transfer.body);
    return response;
}

// Codes without an entry keep their number: 299 gives "299 <unknown status code>".
std::string http_status_text(long status) {
    const char* reason = nullptr;
    switch (status) {
        case 100:
            reason = "Continue";
            break;
        case 101:
            reason = "Switching Protocols";
            break;
        case 200:
            reason = "OK";
            break;
        case 201:
            reason = "Created";
            break;
        case 202:
            reason = "Accepted";
            break;
        case 203:
            reason = "Non Authoritative Information";
            break;
        case 204:
            reason = "No Content";
            break;
        case 205:
            reason = "Reset Content";
            break;
        case 206:
            reason = "Partial Content";
            break;
        case 300:
            reason = "Multiple Choices";
            break;
        case 301:
            reason = "Moved Permanently";
            break;
        case 302:
            reason = "Found";
            break;
        case 303:
            reason = "See Other";
            break;
        case 304:
            reason = "Not Modified";
            break;
        case 305:
            reason = "Use Proxy";
            break;
        case 307:
            reason = "Temporary Redirect";
            break;
        case 308:
            reason = "Permanent Redirect";
            break;
        case 400:
            reason = "Bad Request";
            break;
        case 401:
            reason = "Unauthorized";
            break;
        case 402:
            reason = "Payment Required";
            break;
        case 403:
            reason = "Forbidden";
            break;
        case 404:
            reason = "Not Found";
            break;
        case 405:
            reason = "Method Not Allowed";
            break;
        case 406:
            reason = "Not Acceptable";
            break;
        case 407:
            reason = "Proxy Authentication Required";
            break;
        case 408:
            reason = "Request Timeout";
            break;
        case 409:
            reason = "Conflict";
            break;
        case 410:
            reason = "Gone";
            break;
        case 411:
            reason = "Length Required";
            break;
        case 412:
            reason = "Precondition Failed";
            break;
        case 413:
            reason = "Payload Too Large";
            break;
        case 414:
            reason = "URI Too Long";
            break;
        case 415:
            reason = "Unsupported Media Type";
            break;
        case 416:
            reason = "Range Not Satisfiable";
            break;
        case 417:
            reason = "Expectation Failed";
            break;
        case 418:
            reason = "I'm a teapot";
            break;
        case 421:
            reason = "Misdirected Request";
            break;
        case 422:
            reason = "Unprocessable Entity";
            break;
        case 423:
            reason = "Locked";
            break;
        case 424:
            reason = "Failed Dependency";
            break;
        case 426:
            reason = "Upgrade Required";
            break;
        case 428:
            reason = "Precondition Required";
            break;
        case 429:
            reason = "Too Many Requests";
            break;
        case 431:
            reason = "Request Header Fields Too Large";
            break;
        case 451:
            reason = "Unavailable For Legal Reasons";
            break;
        case 500:
            reason = "Internal Server Error";
            break;
        case 501:
            reason = "Not Implemented";
            break;
        case 502:
            reason = "Bad Gateway";
            break;
        case 503:
            reason = "Service Unavailable";
            break;
        case 504:
            reason = "Gateway Timeout";
            break;
        case 505:
            reason = "HTTP Version Not Supported";
            break;
        case 506:
            reason = "Variant Also Negotiates";
            break;
        case 507:
            reason = "Insufficient Storage";
            break;
        case 508:
            reason = "Loop Detected";
            break;
        case 510:
            reason = "Not Extended";
            break;
        case 511:
            reason = "Network Authentication Required";
            break;
        default:
            break;
    }
    return std::to_string(status) + " " + (reason ? reason : "<unknown status code>");
}

}  // namespace merivane
