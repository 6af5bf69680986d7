#include "printing/download.hpp"

#include <curl/curl.h>

#include <strings.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/files.hpp"
#include "platform/posix/curl_setup.hpp"

namespace merivane {
namespace {

// State shared with libcurl's callbacks during one transfer.
struct Transfer {
    const std::filesystem::path* file = nullptr;
    CURL* curl = nullptr;
    platform::OutputFile out;
    bool response_arrived = false;       // the final (non-redirect) response's headers are in
    bool has_location = false;           // the current response carries a Location header
    std::optional<std::string> failure;  // set by a callback that stopped the transfer
};

// Called for every header line of every response, redirects included. The empty line ends a
// response's headers; for the final response the status is checked and the file created.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t length = size * count;
    bool end_of_headers = length <= 2 && (length == 0 || data[0] == '\r' || data[0] == '\n');
    if (!end_of_headers) {
        if (length >= 9 && strncasecmp(data, "location:", 9) == 0) t->has_location = true;
        return length;
    }

    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    // The redirect statuses; libcurl would also follow a Location on 300, 304 or 305, which
    // are answers of their own.
    bool redirect = (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) &&
                    t->has_location;
    t->has_location = false;
    // Interim responses and redirects (which libcurl follows) are not the answer.
    if ((code >= 100 && code < 200) || redirect) return length;
    t->response_arrived = true;
    if (code < 200 || code > 299) {
        t->failure = "下载 PDF 失败，HTTP " + std::to_string(code) + " " + http_reason_phrase(code);
        return 0;
    }
    // A planted link is refused, never followed. The file is open for reading too: the print
    // step reads the document through this handle.
    auto out = platform::OutputFile::create(*t->file);
    if (!out) {
        t->failure = "创建临时文件失败: " + out.error().text;
        return 0;
    }
    t->out = std::move(*out);
    return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t length = size * count;
    if (!t->out) return length;  // the body of a response that is not the final one
    if (auto written = t->out.write({data, length}); !written) {
        t->failure = "写入临时文件失败: " + written.error().text;
        return 0;
    }
    return length;
}

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Result<OpenFile> download_pdf_blocking(const std::string& url, const std::filesystem::path& file,
                                       const DownloadLimits& limits) {
    init_curl_once();
    CURL* curl = curl_easy_init();
    if (!curl) return fail("创建 HTTP 客户端失败: curl_easy_init returned no handle");

    Transfer t;
    t.file = &file;
    t.curl = curl;
    char error_buffer[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect.count()));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.no_data.count()));
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024L);
    // A proxy's answer to CONNECT ("200 Connection established") is not the document's
    // response; only the responses that come through the tunnel reach on_header.
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    platform::apply_trust_from_environment(curl);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);

    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    std::string curl_text = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    curl_easy_cleanup(curl);

    OpenFile written = std::move(t.out);
    if (t.failure) return fail(*t.failure);
    if (code != CURLE_OK) {
        return fail((t.response_arrived ? "读取下载内容失败: " : "下载 PDF 失败: ") + curl_text);
    }
    // HTTP/0.9 and other answers without a header block.
    if (!t.response_arrived) return fail("下载 PDF 失败: no HTTP response headers received");
    // Every write is in the file for whoever reads it through this descriptor, which stays
    // open for the print step.
    return written;
}

asio::awaitable<Result<OpenFile>> download_pdf(std::string url, std::filesystem::path file,
                                               DownloadLimits limits) {
    // Named, not a temporary: g++ 12 destroys the captures of a lambda temporary inside a
    // co_await expression twice.
    auto transfer = [url = std::move(url), file = std::move(file), limits] {
        return download_pdf_blocking(url, file, limits);
    };
    co_return co_await run_blocking(std::move(transfer));
}

namespace {

// True when `text` is well-formed UTF-8 without control characters.
bool is_printable_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        std::size_t length = byte < 0x80   ? 1
                             : byte < 0xC2 ? 0
                             : byte < 0xE0 ? 2
                             : byte < 0xF0 ? 3
                             : byte < 0xF5 ? 4
                                           : 0;
        if (length == 0 || i + length > text.size()) return false;
        if (length == 1 && (byte < 0x20 || byte == 0x7F)) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

}  // namespace

std::string document_title(const std::string& url, const std::string& fallback) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    char* path = nullptr;
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_PATH, &path, 0) != CURLUE_OK || !path) {
        return fallback;
    }
    std::string_view encoded(path);
    encoded.remove_prefix(std::min(encoded.size(), encoded.rfind('/') + 1));
    std::string segment;
    if (!encoded.empty()) {
        int length = 0;
        if (char* decoded = curl_easy_unescape(nullptr, encoded.data(),
                                               static_cast<int>(encoded.size()), &length)) {
            segment.assign(decoded, static_cast<std::size_t>(length));
            curl_free(decoded);
        }
    }
    curl_free(path);
    if (segment.empty() || !is_printable_utf8(segment)) return fallback;
    // The print system keeps at most 255 bytes of a job's name; cut at a character boundary.
    if (segment.size() > 255) {
        std::size_t cut = 255;
        while (cut > 0 && (static_cast<unsigned char>(segment[cut]) & 0xC0) == 0x80) --cut;
        segment.resize(cut);
    }
    return segment;
}

std::string http_reason_phrase(long code) {
    switch (code) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return "<unknown status code>";
    }
}

}  // namespace merivane
