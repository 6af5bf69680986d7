#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace merivane {

// A minisign public key: the second line of a key file, "Ed" + 8-byte key id + Ed25519 key.
struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};

    // Reads the text of a public-key file: an "untrusted comment: " line, then the key line.
    static Result<MinisignPublicKey> parse(std::string_view file_text);
    // Reads the base64 encoding of a public-key file (the form the configuration holds).
    static Result<MinisignPublicKey> parse_base64(std::string_view encoded_file);

    // The key id as minisign prints it: 16 upper-case hex digits of the little-endian number.
    std::string key_id_text() const;
};

enum class MinisignAlgorithm {
    legacy,     // "Ed": Ed25519 over the file itself
    prehashed,  // "ED": Ed25519 over the BLAKE2b-512 hash of the file
};

// A minisign signature file: untrusted comment, signature line, trusted comment and the global
// signature that covers signature || trusted comment.
struct MinisignSignature {
    MinisignAlgorithm algorithm = MinisignAlgorithm::prehashed;
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};

    static Result<MinisignSignature> parse(std::string_view file_text);
    static Result<MinisignSignature> parse_base64(std::string_view encoded_file);

    std::string key_id_text() const;
};

// The largest data verified in the legacy format, which signs the data itself. libgcrypt hands
// the message to Ed25519 inside an S-expression, which holds a little less than 64 KiB of data
// (libgcrypt 1.10: 65522 bytes; a longer message corrupts the expression and aborts the
// process); the default format signs the 64-byte BLAKE2b hash.
inline constexpr std::size_t kMaxLegacyMessage = 65000;

// Checks a minisign signature over data that arrives in pieces. In the default (prehashed)
// format each piece goes into the BLAKE2b-512 hash and nothing of it is kept; the legacy
// format signs the data itself, so its pieces are kept, up to kMaxLegacyMessage bytes.
class MinisignVerifier {
  public:
    // Fails at once when the signature names another key than `key`.
    static Result<MinisignVerifier> create(const MinisignPublicKey& key,
                                           MinisignSignature signature);

    MinisignVerifier(MinisignVerifier&& other) noexcept;
    MinisignVerifier& operator=(MinisignVerifier&& other) noexcept;
    ~MinisignVerifier();

    // Takes the next piece of the data. Fails once legacy data outgrows kMaxLegacyMessage.
    Result<void> add(std::span<const std::uint8_t> piece);
    // Checks the signature of all the data added, then the trusted comment.
    Result<void> finish();

  private:
    MinisignVerifier(const MinisignPublicKey& key, MinisignSignature signature, void* hash);

    MinisignPublicKey m_key;
    MinisignSignature m_signature;
    void* m_hash = nullptr;  // the running BLAKE2b-512 hash (a gcry_md_hd_t), prehashed only
    std::string m_legacy_data;
};

// Checks that `data` was signed by `key` and that the trusted comment is the signer's.
Result<void> minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                             std::span<const std::uint8_t> data);

// Decodes standard base64 (with padding); whitespace around and between lines is ignored.
Result<std::string> decode_base64(std::string_view text);

}  // namespace merivane
