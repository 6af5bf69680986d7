#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/cookies.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "printing/open_file.hpp"

namespace merivane {

// Limits of one download. A transfer that receives nothing for `no_data` fails, and so does a
// connection attempt that takes longer than `connect`; a download that keeps receiving data
// has no time limit. Only tests shorten them.
struct DownloadLimits {
    std::chrono::seconds no_data{60};
    std::chrono::seconds connect{60};
};

// Where the download's cookies come from: the cookies the main window's webview holds for an
// address (its store's choice; download_pdf checks their scope again). Called on the
// download's thread, before every request of the transfer, redirects included; it may block
// for a bounded time.
using DownloadCookieSource = std::function<Result<std::vector<WebCookie>>(const std::string& url)>;

// Installs the cookie source of every download started from now on: start-up hands in the
// window shell's. Without one no download carries a cookie. Callable from any thread.
void set_download_cookie_source(DownloadCookieSource source);

// Fetches an http or https address (redirects followed, at most 10) and streams the body into
// `file`, which is created or truncated once the final response has arrived with a 2xx status.
// Each chunk is written before the next is read. The proxy variables (https_proxy, http_proxy,
// all_proxy, no_proxy) apply; the status checked is the final response's own, never that of a
// proxy's tunnel or of a redirect. Certificate authorities come from the system, or from the
// file named by CURL_CA_BUNDLE or SSL_CERT_FILE (or the folder SSL_CERT_DIR) when set.
// Only a PDF is accepted: the body must carry "%PDF-" within its first 1024 bytes, else the
// download fails as soon as that is clear, saying what the server sent instead. A body that
// ends short (before its Content-Length, or a broken chunked body) fails too.
// Every request of the transfer carries the cookies the webview would send for a top-level
// navigation to its address, and nothing else of the session: a redirect to another host gets
// that host's cookies. When the cookies cannot be read, the request goes without them and one
// console line says why; no cookie is ever logged or written anywhere.
// On success returns the written file, still open for reading; a link planted at `file` is
// never followed. On failure the error text is the reply's data and a file this download
// created is removed. The transfer runs on the blocking pool.
asio::awaitable<Result<OpenFile>> download_pdf(std::string url, std::filesystem::path file,
                                               DownloadLimits limits = {});

// The blocking transfer itself, for callers that are already off the runtime.
Result<OpenFile> download_pdf_blocking(const std::string& url, const std::filesystem::path& file,
                                       const DownloadLimits& limits = {});

// The name a person finds the document by in the print queue: the last path segment of `url`,
// percent-decoded, or `fallback` when the address has none (or it is not text).
std::string document_title(const std::string& url, const std::string& fallback);

}  // namespace merivane
