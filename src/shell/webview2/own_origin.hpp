#pragma once

// The application's own origin on WebView2: the scheme is registered with the environment and
// its requests are answered from the embedded pages by the thin layer, which asks here.

#include <string>
#include <string_view>

namespace merivane::webview2 {

// The scheme of the own origin and the filter its requests are caught with.
inline constexpr wchar_t kOwnScheme[] = L"merivane";
inline constexpr wchar_t kOwnOriginFilter[] = L"merivane://*";

struct OwnOriginResponse {
    int status = 404;
    std::string reason = "Not Found";
    std::string headers;  // "Name: value" lines joined by CR LF
    std::string body;
};

// The answer to a request of `uri`: the embedded page for its path (the lookup falls back to
// the placeholder page), or 404 for an address outside the own origin.
OwnOriginResponse own_origin_response(std::string_view uri);

}  // namespace merivane::webview2
