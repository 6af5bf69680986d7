#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>

#include "platform/http_transfer.hpp"
#include "platform/posix/curl_setup.hpp"

namespace merivane::platform {
namespace {

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool starts_with_ignoring_case(const char* data, std::size_t length, std::string_view prefix) {
    if (length < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = data[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// Only http and https addresses are fetched, the first one and every redirect target alike.
bool is_http_address(const std::string& url) {
    return starts_with_ignoring_case(url.data(), url.size(), "http://") ||
           starts_with_ignoring_case(url.data(), url.size(), "https://");
}

// State shared with libcurl's callbacks during one request of the redirect chain.
struct Hop {
    CURL* curl = nullptr;
    HttpReceiver* receiver = nullptr;
    bool has_location = false;           // the current response carries a Location header
    bool redirect = false;               // this request was answered with a redirect
    bool response_arrived = false;       // the final response's headers are in
    std::optional<std::string> refusal;  // the receiver's text when it stopped the transfer
};

// Called for every header line of every response of one request, interim responses included.
// The empty line ends a response's headers; the final response goes to the receiver there.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    size_t length = size * count;
    bool end_of_headers = length <= 2 && (length == 0 || data[0] == '\r' || data[0] == '\n');
    if (!end_of_headers) {
        if (starts_with_ignoring_case(data, length, "location:")) hop->has_location = true;
        return length;
    }

    long status = 0;
    curl_easy_getinfo(hop->curl, CURLINFO_RESPONSE_CODE, &status);
    bool location = hop->has_location;
    hop->has_location = false;
    if (status >= 100 && status < 200) return length;  // an interim response
    // Only these statuses lead elsewhere; libcurl would also follow a Location on 300, 304 or
    // 305, which are answers of their own.
    if (is_followed_redirect(status) && location) {
        hop->redirect = true;
        return length;
    }
    hop->response_arrived = true;
    try {
        if (auto accepted = hop->receiver->on_response(status); !accepted) {
            hop->refusal = std::move(accepted.error().text);
            return 0;
        }
        curl_off_t announced = -1;
        // A 204 or 304 has no body, whatever length its headers name.
        bool bodiless = status == 204 || status == 304;
        if (!bodiless &&
            curl_easy_getinfo(hop->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) ==
                CURLE_OK &&
            announced >= 0)
            hop->receiver->on_announced_length(static_cast<std::uint64_t>(announced));
        const char* type = nullptr;
        if (curl_easy_getinfo(hop->curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
            hop->receiver->on_content_type(type);
    } catch (const std::exception& e) {
        hop->refusal = e.what();
        return 0;
    }
    return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    size_t length = size * count;
    if (!hop->response_arrived) return length;  // the body of a redirect
    try {
        if (auto taken = hop->receiver->on_body({data, length}); !taken) {
            hop->refusal = std::move(taken.error().text);
            return 0;
        }
    } catch (const std::exception& e) {
        hop->refusal = e.what();
        return 0;
    }
    return length;
}

// The address libcurl fetches for `url`, from libcurl's own reading of it, so that a cookie is
// chosen for the very host the request goes to; empty when libcurl cannot read it.
std::string fetched_address(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return {};
    auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* text = nullptr;
        if (curl_url_get(parsed.get(), which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
        std::string copy = text;
        curl_free(text);
        return copy;
    };
    auto scheme = part(CURLUPART_SCHEME);
    auto host = part(CURLUPART_HOST);
    if (!scheme || !host) return {};
    std::string address = *scheme + "://" + *host;
    if (auto port = part(CURLUPART_PORT)) address += ":" + *port;
    return address + part(CURLUPART_PATH).value_or("/");
}

// Sets the Cookie header of the next request: what the request's cookie source answers for
// its address, or none. A header that could end its line is never sent.
void set_cookie_header(CURL* curl, const HttpRequest& request, const std::string& url,
                       std::string& header) {
    header.clear();
    if (request.cookie_header) {
        std::string address = fetched_address(url);
        if (!address.empty()) header = request.cookie_header(address);
        if (header.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            header.clear();
    }
    curl_easy_setopt(curl, CURLOPT_COOKIE, header.empty() ? nullptr : header.c_str());
}

}  // namespace

std::expected<long, HttpFailure> http_get_stream(const HttpRequest& request,
                                                 HttpReceiver& receiver) {
    const TransferDeadline deadline(request.total_timeout);

    init_curl_once();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) return http_failure(HttpStage::setup, "curl_easy_init returned no handle");
    CURL* curl = handle.get();

    curl_slist* headers = nullptr;
    // Without one libcurl sends "Accept: */*".
    std::string accept = "Accept: " + request.accept;
    if (!request.accept.empty()) headers = curl_slist_append(headers, accept.c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                            curl_slist_free_all);
    char error_buffer[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (!request.user_agent.empty())
        curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed here, not by libcurl, so that only the redirect statuses lead
    // elsewhere and every address of the chain passes the scheme check above.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT,
                     static_cast<long>(request.connect_timeout.count()));
    if (request.stall_timeout.count() > 0) {
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(request.stall_timeout.count()));
    }
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024L);
    // The proxy variables (https_proxy, http_proxy, all_proxy, no_proxy) apply as libcurl reads
    // them. A proxy's answer to CONNECT ("200 Connection established") is not the document's
    // response; only the responses that come through the tunnel reach on_header.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    apply_trust_from_environment(curl);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);

    std::string url = request.url;
    std::string cookies;
    for (int redirects = 0;; ++redirects) {
        if (!is_http_address(url))
            return http_failure(HttpStage::request, "the address is not an http or https URL: " + url);
        set_cookie_header(curl, request, url, cookies);
        Hop hop;
        hop.curl = curl;
        hop.receiver = &receiver;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &hop);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &hop);
        if (auto left = deadline.left()) {
            if (left->count() <= 0) return deadline.failure(HttpStage::request);
            curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left->count()));
        }
        error_buffer[0] = '\0';

        CURLcode code = curl_easy_perform(curl);
        if (hop.refusal) return http_failure(HttpStage::receiver, std::move(*hop.refusal));
        if (code != CURLE_OK) {
            std::string text = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
            return http_failure(hop.response_arrived ? HttpStage::body : HttpStage::request,
                           std::move(text));
        }
        if (hop.redirect) {
            if (redirects == kMaxRedirects)
                return http_failure(HttpStage::request, "too many redirects (more than " +
                                                       std::to_string(kMaxRedirects) + ")");
            char* next = nullptr;
            if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || !next)
                return http_failure(HttpStage::request, "the redirect's Location is not an address");
            url = next;
            continue;
        }
        // HTTP/0.9 and other answers without a header block.
        if (!hop.response_arrived)
            return http_failure(HttpStage::request, "no HTTP response headers received");
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        return status;
    }
}

}  // namespace merivane::platform
