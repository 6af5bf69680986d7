// The Linux build stores the embedded pages Brotli-compressed.

#include <brotli/decode.h>

#include <array>
#include <cstdint>

#include "shell/assets.hpp"

namespace merivane {

// The whole input is offered at once and the decoder moves next_in and avail_in along, so the loop
// only has to empty the output buffer. A page of 40000 bytes comes out as 16384, 16384 and 7232,
// the last round leaving avail_out at 9152.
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
    // A stream that is cut short ends the loop by asking for more input, which counts as damaged
    // like an error does; the part already decoded is dropped.
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

std::optional<std::string> decode_embedded_asset(std::string_view stored) {
    return brotli_decompress(stored);
}

}  // namespace merivane
