// The public key comes from the build configuration; the reader must still be safe on any text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updater/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto key = merivane::MinisignPublicKey::parse(text);
    if (key && key->key_id_text().size() != 16) __builtin_trap();
    (void)merivane::MinisignPublicKey::parse_base64(text);
    return 0;
}
