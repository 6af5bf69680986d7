#include "platform/http_client.hpp"

#include <windows.h>
#include <winhttp.h>

#include <optional>
#include <vector>

#include "platform/http_transfer.hpp"
#include "platform/win32/text.hpp"

namespace merivane::platform {
namespace {

using win32::narrow;
using win32::widen;

struct InternetHandle {
    HINTERNET handle = nullptr;
    explicit InternetHandle(HINTERNET h) : handle(h) {}
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
    ~InternetHandle() {
        if (handle) WinHttpCloseHandle(handle);
    }
    explicit operator bool() const { return handle != nullptr; }
};

// WinHTTP's own codes carry their texts in winhttp.dll, which not every system has; the usual
// ones are named here so that a page never sees a bare number.
std::string winhttp_error(DWORD code) {
    static const std::pair<DWORD, const char*> kNames[] = {
        {ERROR_WINHTTP_TIMEOUT, "the operation timed out"},
        {ERROR_WINHTTP_NAME_NOT_RESOLVED, "the server name could not be resolved"},
        {ERROR_WINHTTP_CANNOT_CONNECT, "could not connect to the server"},
        {ERROR_WINHTTP_CONNECTION_ERROR, "the connection with the server was reset"},
        {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, "the server returned an invalid response"},
        {ERROR_WINHTTP_INVALID_URL, "the URL is invalid"},
        {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, "the URL scheme is neither http nor https"},
        {ERROR_WINHTTP_SECURE_FAILURE, "the TLS connection could not be secured"},
    };
    if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
        for (const auto& [known, name] : kNames)
            if (known == code)
                return std::string(name) + " (os error " + std::to_string(code) + ")";
        return win32::error_text(code, GetModuleHandleW(L"winhttp.dll"));
    }
    return win32::error_text(code);
}

struct Target {
    bool https = false;
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path;  // path and query, without the fragment
};

std::optional<Target> crack(const std::string& url) {
    std::wstring wide = widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength =
        parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts))
        return std::nullopt;
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
        return std::nullopt;
    Target target;
    target.https = parts.nScheme == INTERNET_SCHEME_HTTPS;
    target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    target.port = parts.nPort;
    target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    if (parts.lpszExtraInfo) target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (auto hash = target.path.find(L'#'); hash != std::wstring::npos) target.path.resize(hash);
    if (target.path.empty() || target.path[0] != L'/') target.path.insert(0, 1, L'/');
    if (target.host.empty()) return std::nullopt;
    return target;
}

// The address a Location header leads to, seen from `base` (RFC 3986 reference forms:
// absolute, network-path, absolute-path and relative-path).
std::string resolve_location(const std::string& base, const std::string& location) {
    auto colon = location.find(':');
    auto first_delimiter = location.find_first_of("/?#");
    if (colon != std::string::npos && colon > 0 &&
        (first_delimiter == std::string::npos || colon < first_delimiter))
        return location;
    auto scheme_end = base.find("://");
    std::string scheme = base.substr(0, scheme_end);
    if (location.starts_with("//")) return scheme + ":" + location;
    auto authority_end = base.find_first_of("/?#", scheme_end + 3);
    std::string origin = base.substr(0, authority_end);
    if (location.starts_with("/")) return origin + location;
    std::string path = authority_end == std::string::npos ? "/" : base.substr(authority_end);
    path = path.substr(0, path.find_first_of("?#"));
    if (location.starts_with("?")) return origin + path + location;
    return origin + path.substr(0, path.rfind('/') + 1) + location;
}

std::optional<std::wstring> header_text(HINTERNET request, DWORD query) {
    DWORD size = 0;
    WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
    std::wstring value(size / sizeof(wchar_t), L'\0');
    if (!WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                             WINHTTP_NO_HEADER_INDEX))
        return std::nullopt;
    value.resize(size / sizeof(wchar_t));
    return value;
}

// The address a request goes to, as WinHTTP read it, for choosing its cookies.
std::string fetched_address(const Target& target) {
    std::string host = narrow(target.host);
    if (host.find(':') != std::string::npos && !host.starts_with("[")) host = "[" + host + "]";
    return std::string(target.https ? "https://" : "http://") + host + ":" +
           std::to_string(target.port) + narrow(target.path);
}

int milliseconds(std::chrono::seconds s) {
    return s.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(s.count() * 1000, INT32_MAX));
}

}  // namespace

std::expected<long, HttpFailure> http_get_stream(const HttpRequest& request,
                                                 HttpReceiver& receiver) {
    const TransferDeadline deadline(request.total_timeout);

    // The user's proxy settings (Windows 8.1 and later); the machine's WinHTTP proxy where the
    // system does not know that access type.
    std::wstring agent = widen(request.user_agent);
    InternetHandle session(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session)
        session.handle = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                     WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session) return http_failure(HttpStage::setup, winhttp_error(GetLastError()));
    // The receive timeout bounds every wait for data, which makes it the stall limit.
    int connect = milliseconds(request.connect_timeout);
    int stall = milliseconds(request.stall_timeout);
    WinHttpSetTimeouts(session.handle, connect, connect, stall, stall);
    // Redirects are followed here, not by WinHTTP, so that the count and the schemes are ours.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(session.handle, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);

    std::string url = request.url;
    for (int redirects = 0;; ++redirects) {
        auto target = crack(url);
        if (!target)
            return http_failure(HttpStage::request, "the address is not an http or https URL: " + url);
        InternetHandle connection(
            WinHttpConnect(session.handle, target->host.c_str(), target->port, 0));
        if (!connection) return http_failure(HttpStage::request, winhttp_error(GetLastError()));
        InternetHandle req(WinHttpOpenRequest(
            connection.handle, L"GET", target->path.c_str(), nullptr, WINHTTP_NO_REFERER,
            WINHTTP_DEFAULT_ACCEPT_TYPES, target->https ? WINHTTP_FLAG_SECURE : 0));
        if (!req) return http_failure(HttpStage::request, winhttp_error(GetLastError()));
        // WinHTTP keeps no cookies of its own: a request carries what the cookie source
        // chooses for it, as with the Linux client, and nothing a server set on the way.
        DWORD disable = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
        WinHttpSetOption(req.handle, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
        // The wait for the response headers has a limit of its own (90 s by default); a
        // server that never answers is a stall like any other.
        DWORD headers_limit = static_cast<DWORD>(stall);
        if (stall > 0)
            WinHttpSetOption(req.handle, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headers_limit,
                             sizeof headers_limit);
        std::wstring headers;
        if (!request.accept.empty()) headers = L"Accept: " + widen(request.accept) + L"\r\n";
        if (request.cookie_header) {
            std::string cookies = request.cookie_header(fetched_address(*target));
            // A header that could end its line is never sent.
            if (!cookies.empty() &&
                cookies.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos)
                headers += L"Cookie: " + widen(cookies) + L"\r\n";
        }
        if (!WinHttpSendRequest(
                req.handle, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                static_cast<DWORD>(headers.size()), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
            !WinHttpReceiveResponse(req.handle, nullptr))
            return http_failure(HttpStage::request, winhttp_error(GetLastError()));

        DWORD status = 0;
        DWORD size = sizeof status;
        if (!WinHttpQueryHeaders(req.handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                                 WINHTTP_NO_HEADER_INDEX))
            return http_failure(HttpStage::request, winhttp_error(GetLastError()));

        if (is_followed_redirect(status)) {
            if (auto location = header_text(req.handle, WINHTTP_QUERY_LOCATION)) {
                if (redirects == kMaxRedirects)
                    return http_failure(HttpStage::request, "too many redirects (more than " +
                                                           std::to_string(kMaxRedirects) + ")");
                if (deadline.passed()) return deadline.failure(HttpStage::request);
                url = resolve_location(url, narrow(*location));
                continue;
            }
        }

        if (auto accepted = receiver.on_response(static_cast<long>(status)); !accepted)
            return http_failure(HttpStage::receiver, std::move(accepted.error().text));

        std::optional<std::uint64_t> announced;
        // A 204 or 304 has no body, whatever length its headers name.
        auto length = status == 204 || status == 304
                          ? std::nullopt
                          : header_text(req.handle, WINHTTP_QUERY_CONTENT_LENGTH);
        if (length) {
            try {
                announced = std::stoull(narrow(*length));
            } catch (...) {
            }
        }
        if (announced) receiver.on_announced_length(*announced);
        if (auto type = header_text(req.handle, WINHTTP_QUERY_CONTENT_TYPE))
            receiver.on_content_type(narrow(*type));
        std::uint64_t received = 0;
        std::vector<char> buffer(256 * 1024);
        for (;;) {
            // What has arrived, at least one byte (0 at the end): a read of a whole buffer
            // would wait for the buffer to fill, and a piece that arrived before a stall would
            // never reach the receiver.
            DWORD available = 0;
            if (!WinHttpQueryDataAvailable(req.handle, &available))
                return http_failure(HttpStage::body, winhttp_error(GetLastError()));
            DWORD got = 0;
            if (available > 0 &&
                !WinHttpReadData(req.handle, buffer.data(),
                                 std::min(available, static_cast<DWORD>(buffer.size())), &got))
                return http_failure(HttpStage::body, winhttp_error(GetLastError()));
            if (got == 0) break;
            received += got;
            if (auto taken = receiver.on_body({buffer.data(), got}); !taken)
                return http_failure(HttpStage::receiver, std::move(taken.error().text));
            if (deadline.passed()) return deadline.failure(HttpStage::body);
        }
        // A connection closed early ends the body quietly; the announced length tells.
        if (announced && received < *announced)
            return http_failure(HttpStage::body, "the connection closed after " +
                                                std::to_string(received) + " of " +
                                                std::to_string(*announced) + " bytes of the body");
        return static_cast<long>(status);
    }
}

}  // namespace merivane::platform
