#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <cstddef>

extern const unsigned char merivane_index_html_br[];
extern const std::size_t merivane_index_html_br_size;
extern const unsigned char merivane_unreachable_html_br[];
extern const std::size_t merivane_unreachable_html_br_size;

namespace merivane {
namespace {

struct EmbeddedAsset {
    std::string_view path;
    std::string_view mime_type;
    const unsigned char* data;
    const std::size_t* size;
};

const std::array kAssets = {
    EmbeddedAsset{"index.html", "text/html", merivane_index_html_br, &merivane_index_html_br_size},
    EmbeddedAsset{"unreachable.html", "text/html", merivane_unreachable_html_br,
                  &merivane_unreachable_html_br_size},
};

const EmbeddedAsset* find(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    for (const auto& a : kAssets)
        if (a.path == path) return &a;
    return nullptr;
}

}  // namespace

std::optional<std::string> brotli_decompress(std::string_view compressed) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    std::string out;
    const auto* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
    size_t avail_in = compressed.size();
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::array<uint8_t, 16384> buf;
        uint8_t* next_out = buf.data();
        size_t avail_out = buf.size();
        r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out,
                                          nullptr);
        out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
    }
    BrotliDecoderDestroyInstance(state);
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

std::optional<Asset> lookup_asset(std::string_view path) {
    std::string p(path);
    const EmbeddedAsset* hit = find(p);
    if (!hit) hit = find(p + ".html");
    if (!hit) hit = find(p + "/index.html");
    if (!hit) hit = find("index.html");
    if (!hit) return std::nullopt;
    auto body =
        brotli_decompress(std::string_view(reinterpret_cast<const char*>(hit->data), *hit->size));
    if (!body) return std::nullopt;
    return Asset{std::string(hit->mime_type), std::move(*body)};
}

}  // namespace merivane
