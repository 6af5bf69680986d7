#include "updater/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace merivane {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Splits a file into lines, dropping a trailing carriage return from each (files written on
// Windows) and the empty remainder after a final line break.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Decodes one line of strict base64 (no whitespace) into exactly `size` bytes.
Result<std::vector<std::uint8_t>> decode_exact(std::string_view line, std::size_t size,
                                               const char* what) {
    std::vector<std::uint8_t> out(size + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), line.data(), line.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != line.data() + line.size() || len != size)
        return fail(std::string(what) + " is not valid base64 of the expected length");
    out.resize(size);
    return out;
}

std::string key_id_hex(const std::array<std::uint8_t, 8>& id) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = id.size(); i-- > 0;) {
        s.push_back(kHex[id[i] >> 4]);
        s.push_back(kHex[id[i] & 0xF]);
    }
    return s;
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), " \t\r\n", &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return fail("invalid base64 text");
    out.resize(len);
    return out;
}

Result<MinisignPublicKey> MinisignPublicKey::parse(std::string_view file_text) {
    auto lines = lines_of(file_text);
    if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix))
        return fail("invalid public key: expected an untrusted comment line and a key line");
    auto raw = decode_exact(lines[1], 2 + 8 + 32, "invalid public key: the key line");
    if (!raw) return std::unexpected(raw.error());
    if ((*raw)[0] != 'E' || (*raw)[1] != 'd')
        return fail("invalid public key: unsupported signature algorithm");
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

Result<MinisignPublicKey> MinisignPublicKey::parse_base64(std::string_view encoded_file) {
    auto text = decode_base64(encoded_file);
    if (!text) return fail("invalid public key: the configured key is not valid base64");
    return parse(*text);
}

std::string MinisignPublicKey::key_id_text() const { return key_id_hex(key_id); }

Result<MinisignSignature> MinisignSignature::parse(std::string_view file_text) {
    auto lines = lines_of(file_text);
    if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix))
        return fail("invalid signature: expected four lines beginning with an untrusted comment");
    if (!lines[2].starts_with(kTrustedPrefix))
        return fail("invalid signature: the third line is not a trusted comment");
    for (std::size_t i = 4; i < lines.size(); ++i)
        if (!lines[i].empty())
            return fail("invalid signature: unexpected text after the signature");

    auto raw = decode_exact(lines[1], 2 + 8 + 64, "invalid signature: the signature line");
    if (!raw) return std::unexpected(raw.error());
    MinisignSignature sig;
    if ((*raw)[0] == 'E' && (*raw)[1] == 'd')
        sig.algorithm = MinisignAlgorithm::legacy;
    else if ((*raw)[0] == 'E' && (*raw)[1] == 'D')
        sig.algorithm = MinisignAlgorithm::prehashed;
    else
        return fail("invalid signature: unsupported signature algorithm");
    std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
    std::memcpy(sig.signature.data(), raw->data() + 10, 64);

    sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    auto global = decode_exact(lines[3], 64, "invalid signature: the trusted comment signature");
    if (!global) return std::unexpected(global.error());
    std::memcpy(sig.global_signature.data(), global->data(), 64);
    return sig;
}

Result<MinisignSignature> MinisignSignature::parse_base64(std::string_view encoded_file) {
    auto text = decode_base64(encoded_file);
    if (!text) return fail("invalid signature: the signature is not valid base64");
    return parse(*text);
}

std::string MinisignSignature::key_id_text() const { return key_id_hex(key_id); }

Result<void> minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                             std::span<const std::uint8_t> data) {
    // Safe to call from several threads; later calls only report the state.
    if (sodium_init() < 0) return fail("the signature library cannot be initialised");
    if (signature.key_id != key.key_id)
        return fail("the package was signed with key " + signature.key_id_text() +
                    ", not with the configured key " + key.key_id_text());

    int rc;
    if (signature.algorithm == MinisignAlgorithm::prehashed) {
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
        rc = crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(),
                                         key.key.data());
    } else {
        rc = crypto_sign_verify_detached(signature.signature.data(), data.data(), data.size(),
                                         key.key.data());
    }
    if (rc != 0) return fail("the package signature is not valid for the configured public key");

    std::vector<std::uint8_t> signed_comment(signature.signature.begin(),
                                             signature.signature.end());
    signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(),
                          signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(),
                                    signed_comment.size(), key.key.data()) != 0)
        return fail("the trusted comment of the package signature is not valid");
    return {};
}

}  // namespace merivane
