#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace merivane {

struct Asset {
    std::string mime_type;
    std::string body;  // decompressed
};

// Finds an embedded asset of the application's own origin. Tries the path itself, then
// path + ".html", then path + "/index.html", and finally "index.html".
std::optional<Asset> lookup_asset(std::string_view path);

// The stored form of an embedded asset made readable: Brotli-decompressed in the Linux build,
// which stores the pages compressed; unchanged in the Windows build, which stores them plain
// (a WebView2 response with Content-Encoding is not decoded, and there is no Brotli decoder
// for mingw). Nothing when the stored form is damaged.
std::optional<std::string> decode_embedded_asset(std::string_view stored);

// Decompresses a Brotli stream; nothing when the stream is damaged. Linux build only.
std::optional<std::string> brotli_decompress(std::string_view compressed);

}  // namespace merivane
