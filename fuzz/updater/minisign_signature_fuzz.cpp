// Signatures arrive in the update server's answer. Every signature that parses is also checked
// against a fixed key and message; none may verify, since the fuzzer has no secret key.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "updater/minisign.hpp"

namespace {

const merivane::MinisignPublicKey& fixed_key() {
    static const merivane::MinisignPublicKey key = *merivane::MinisignPublicKey::parse(
        "untrusted comment: minisign public key 8A93B6526E618A3F\n"
        "RWQ/imFuUraTihEOePivf8GQZl5NdYlF26jlH8hbFvmh81tprtGo/UZX\n");
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    static constexpr std::uint8_t kMessage[] = {'h', 'e', 'l', 'l', 'o', '\n'};
    for (auto sig : {merivane::MinisignSignature::parse(text),
                     merivane::MinisignSignature::parse_base64(text)}) {
        if (!sig) continue;
        auto key = fixed_key();
        key.key_id = sig->key_id;  // reach the signature arithmetic, not only the id check
        if (merivane::minisign_verify(key, *sig, std::span(kMessage))) __builtin_trap();
    }
    return 0;
}
