/*
 * Finds a page built into the program in a fixed table and returns a decoded copy with its MIME
 * type. A path that matches no entry ends at index.html, so a miss is not reported to the caller.
 */
#include "shell/assets.hpp"

#include <array>
#include <cstddef>

extern const unsigned char merivane_index_html_asset[];
extern const std::size_t merivane_index_html_asset_size;
extern const unsigned char merivane_unreachable_html_asset[];
extern const std::size_t merivane_unreachable_html_asset_size;

namespace merivane {
namespace {

struct EmbeddedAsset {
    std::string_view path;
    std::string_view mime_type;
    const unsigned char* data;
    // A pointer, so that the size is read at the lookup and the table itself needs only addresses.
    const std::size_t* size;
};

const std::array kAssets = {
    EmbeddedAsset{"index.html", "text/html", merivane_index_html_asset, &merivane_index_html_asset_size},
    EmbeddedAsset{"unreachable.html", "text/html", merivane_unreachable_html_asset,
                  &merivane_unreachable_html_asset_size},
};

const EmbeddedAsset* find(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    for (const auto& a : kAssets)
        if (a.path == path) return &a;
    return nullptr;
}

}  // namespace

// "/unreachable" is found on the second try. An empty path reaches index.html on the third,
// because find strips the leading slash of "/index.html".
std::optional<Asset> lookup_asset(std::string_view path) {
    std::string p(path);
    const EmbeddedAsset* hit = find(p);
    if (!hit) hit = find(p + ".html");
    if (!hit) hit = find(p + "/index.html");
    if (!hit) hit = find("index.html");
    if (!hit) return std::nullopt;
    auto body = decode_embedded_asset(
        std::string_view(reinterpret_cast<const char*>(hit->data), *hit->size));
    if (!body) return std::nullopt;
    return Asset{std::string(hit->mime_type), std::move(*body)};
}

}  // namespace merivane
