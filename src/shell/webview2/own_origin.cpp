/*
 * Answers requests for the application's own origin from the embedded assets: it checks the
 * prefix, then that the host ends there, then looks up the path, and a failed step returns the
 * default 404.
 */
#include "shell/webview2/own_origin.hpp"

#include "core/config.hpp"
#include "shell/assets.hpp"

namespace merivane::webview2 {

OwnOriginResponse own_origin_response(std::string_view uri) {
    const std::string_view origin = kOwnOrigin;
    OwnOriginResponse response;
    if (!uri.starts_with(origin)) return response;
    std::string_view rest = uri.substr(origin.size());
    // The authority ends here; "merivane://localhost.evil/" is another host.
    if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#')
        return response;
    // "/a.html?x=1" looks up "/a.html"; a bare origin leaves an empty path, looked up as "/".
    const std::string_view path = rest.substr(0, rest.find_first_of("?#"));
    auto asset = lookup_asset(path.empty() ? "/" : path);
    if (!asset) return response;
    response.status = 200;
    response.reason = "OK";
    response.headers = "Content-Type: " + asset->mime_type + "\r\nCache-Control: no-cache";
    response.body = std::move(asset->body);
    return response;
}

}  // namespace merivane::webview2
