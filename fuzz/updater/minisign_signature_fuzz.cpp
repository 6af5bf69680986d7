// Signatures arrive in the update server's answer. Every signature that parses is also checked
// against a fixed message and the second test key, with the signature's key id put in; none
// may verify, since the seeds are signed by the first test key and nothing here knows the
// second one's secret.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "updater/minisign.hpp"

namespace {

const merivane::MinisignPublicKey& fixed_key() {
    static const merivane::MinisignPublicKey key = *merivane::MinisignPublicKey::parse(
        "untrusted comment: minisign public key EACE7DF1A1F8CDAA\n"
        "RWSqzfih8X3O6sR6pWaf0ip/qCH3Mqt0MxIKXIIu8rXsI47eLu27q50M\n");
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
