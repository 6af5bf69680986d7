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

// Decompresses a Brotli stream; nothing when the stream is damaged.
std::optional<std::string> brotli_decompress(std::string_view compressed);

}  // namespace merivane
