/*
 * Reads minisign public keys and signatures and checks a package against them with libgcrypt. Text
 * is split into lines and its base64 decoded into fixed-size fields; the parse_base64 forms first
 * undo an outer base64 layer around the whole file. A verifier is then created from key and
 * signature, fed the package through add() and asked once for the verdict by finish(). Parsing
 * checks only the form: neither the package nor the trusted comment is proven until finish()
 * succeeds.
 */
#include "updater/minisign.hpp"

#include <gcrypt.h>

#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace merivane {
namespace {

// The final blank belongs to each prefix. MinisignSignature::parse cuts the prefix off by its
// length, and the global signature covers the comment without it.
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Splits a file into lines, dropping a trailing carriage return from each (files written on
// Windows) and the empty remainder after a final line break.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into `text`, which must outlive them. Empty lines in the middle are kept,
    // because the parsers find their fields by line number.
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

// The value of a standard base64 digit, or -1.
int base64_digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Decodes padded standard base64. Characters in `ignore` may stand anywhere, padding
// included; anything else that is not a digit, a missing or extra "=", or bits left over in
// the last digit make the whole text invalid.
std::optional<std::string> decode_padded_base64(std::string_view text, std::string_view ignore) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    // Only the lowest `bits` bits of `acc` are still to be written; older ones are shifted out at
    // the top without harm. After each digit `bits` is 0, 2, 4 or 6. For "TWE=" the digits 19, 22
    // and 4 give the bytes "Ma" and leave two zero bits.
    std::uint32_t acc = 0;
    unsigned bits = 0;
    std::size_t pos = 0;
    for (; pos < text.size(); ++pos) {
        char c = text[pos];
        int digit = base64_digit(c);
        if (digit < 0) {
            if (ignore.find(c) != std::string_view::npos) continue;
            // The first character that is neither a digit nor ignored ends the digits. The code
            // below accepts it only as due padding, so a stray character still makes the text
            // invalid.
            break;
        }
        acc = (acc << 6) | static_cast<std::uint32_t>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // Six leftover bits mean a lone digit, which is too little for a byte. The others must be
    // zero, so "TWE=" passes and "TWF=" does not. Half their number is the padding due: "TQ"
    // leaves four bits and needs two "=", "TWE" leaves two and needs one.
    if (bits > 4 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    // Two leftover bits call for "==", four for "=".
    for (unsigned padding = bits / 2; padding > 0; ++pos) {
        if (pos >= text.size()) return std::nullopt;
        if (text[pos] == '=')
            --padding;
        else if (ignore.find(text[pos]) == std::string_view::npos)
            return std::nullopt;
    }
    while (pos < text.size() && ignore.find(text[pos]) != std::string_view::npos) ++pos;
    if (pos != text.size()) return std::nullopt;
    return out;
}

// Decodes one line of strict base64 (no whitespace) into exactly `size` bytes.
Result<std::vector<std::uint8_t>> decode_exact(std::string_view line, std::size_t size,
                                               const char* what) {
    auto decoded = decode_padded_base64(line, {});
    // The parsers copy fields from fixed offsets without checking again, so this length test is
    // what keeps their memcpy calls in range.
    if (!decoded || decoded->size() != size)
        return fail(std::string(what) + " is not valid base64 of the expected length");
    return std::vector<std::uint8_t>(decoded->begin(), decoded->end());
}

std::string key_id_hex(const std::array<std::uint8_t, 8>& id) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string s;
    // Walks from the last byte to the first, as the number is little-endian: the bytes 01 02 03 04
    // 05 06 07 08 print as 0807060504030201. Testing before the decrement lets the unsigned index
    // stop at 0.
    for (std::size_t i = id.size(); i-- > 0;) {
        s.push_back(kHex[id[i] >> 4]);
        s.push_back(kHex[id[i] & 0xF]);
    }
    return s;
}

// Initialises libgcrypt once per process; safe to call from several threads. The secure memory
// pool is for secret keys, and verification handles none.
bool crypto_ready() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        // The version check must be the first libgcrypt call, as it also sets the library up. It
        // returns null when the library is older than the header; `ready` then stays false for the
        // rest of the process, since call_once does not run again.
        if (!gcry_check_version(GCRYPT_VERSION)) return;
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        ready = true;
    });
    return ready;
}

// True when the key encodes a point of small order (or such a point's non-canonical form),
// the sign bit aside. No genuine key is one; libgcrypt 1.10 aborts the process on some of
// them instead of refusing the signature, so they are refused before it sees them.
bool is_small_order_key(const std::array<std::uint8_t, 32>& key) {
    static constexpr std::uint8_t kSmallOrder[][32] = {
        {0x00},
        {0x01},
        {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
         0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
         0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
        {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
         0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
         0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
        {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
        {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
        {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    };
    for (const auto& point : kSmallOrder) {
        // Masking the top bit of the last byte lets one row match a key with either sign: 0xff and
        // 0x7f both compare as 0x7f. The other 31 bytes must match exactly.
        bool same = (key[31] & 0x7f) == point[31];
        for (std::size_t i = 0; same && i < 31; ++i) same = key[i] == point[i];
        if (same) return true;
    }
    return false;
}

// Lets unique_ptr release an S-expression, so each early return in ed25519_verify frees what was
// built before it.
struct SexpFree {
    void operator()(gcry_sexp_t sexp) const { gcry_sexp_release(sexp); }
};
using Sexp = std::unique_ptr<gcry_sexp, SexpFree>;

// Pure Ed25519 (RFC 8032) verification of `message`.
bool ed25519_verify(const std::array<std::uint8_t, 32>& public_key,
                    const std::array<std::uint8_t, 64>& signature,
                    std::span<const std::uint8_t> message) {
    // `raw` is reused for three expressions. Each result must go into its Sexp before the next
    // build overwrites the pointer, or it would leak.
    gcry_sexp_t raw = nullptr;
    if (gcry_sexp_build(&raw, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))", 32,
                        public_key.data()) != 0)
        return false;
    Sexp key(raw);
    // The signature is two 32-byte halves, R and then S. A "%b" takes a length and a pointer, in
    // that order.
    if (gcry_sexp_build(&raw, nullptr, "(sig-val(eddsa(r %b)(s %b)))", 32, signature.data(), 32,
                        signature.data() + 32) != 0)
        return false;
    Sexp sig(raw);
    // Must come before the message is built and the key is used. It also keeps the cast to int
    // below in range, and it limits the trusted comment: with the 64 signature bytes in front,
    // 65000 - 64 = 64936 bytes are left for it.
    if (message.size() > kMaxLegacyMessage || is_small_order_key(public_key)) return false;
    // SHA-512 is the hash inside Ed25519 itself, not a hash taken beforehand. The value is the
    // message as signed, which for a prehashed package is its 64-byte BLAKE2b digest.
    if (gcry_sexp_build(&raw, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                        static_cast<int>(message.size()), message.data()) != 0)
        return false;
    Sexp data(raw);
    // Any error code counts as a refusal, so a caller cannot tell a wrong signature from a failure
    // within the library.
    return gcry_pk_verify(sig.get(), data.get(), key.get()) == 0;
}

}  // namespace

// Empty text is valid and decodes to an empty string; the parsers then refuse it for having too
// few lines.
Result<std::string> decode_base64(std::string_view text) {
    auto decoded = decode_padded_base64(text, " \t\r\n");
    if (!decoded) return fail("invalid base64 text");
    return std::move(*decoded);
}

// The key line holds 42 bytes, that is 56 base64 digits without padding: the algorithm in bytes 0
// to 1, the key id in 2 to 9 and the key in 10 to 41. Lines after the second are ignored.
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

// There are two layers of base64: the outer one around the whole file is undone here, the one of
// the key line in parse. The result holds copies, so the decoded text may go away on return.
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
    // Blank lines at the end are accepted, but any other text after the fourth line is refused.
    for (std::size_t i = 4; i < lines.size(); ++i)
        if (!lines[i].empty())
            return fail("invalid signature: unexpected text after the signature");

    // The line holds 74 bytes, which is 100 base64 characters including one "=". The layout
    // matches the key line, with the 64-byte signature from byte 10 on.
    auto raw = decode_exact(lines[1], 2 + 8 + 64, "invalid signature: the signature line");
    if (!raw) return std::unexpected(raw.error());
    MinisignSignature sig;
    // The case of the second letter alone selects what finish() verifies: the data itself for "d",
    // its hash for "D".
    if ((*raw)[0] == 'E' && (*raw)[1] == 'd')
        sig.algorithm = MinisignAlgorithm::legacy;
    else if ((*raw)[0] == 'E' && (*raw)[1] == 'D')
        sig.algorithm = MinisignAlgorithm::prehashed;
    else
        return fail("invalid signature: unsupported signature algorithm");
    std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
    std::memcpy(sig.signature.data(), raw->data() + 10, 64);

    // Copied, as the view points into the caller's text. Nothing has vouched for this comment yet;
    // finish() checks it.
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

// The library must be ready before a hash is opened. Comparing key ids only gives an early and
// clear message for a wrong key; it proves nothing about the package. For a legacy signature the
// hash handle stays null.
Result<MinisignVerifier> MinisignVerifier::create(const MinisignPublicKey& key,
                                                  MinisignSignature signature) {
    if (!crypto_ready()) return fail("the signature library cannot be initialised");
    if (signature.key_id != key.key_id)
        return fail("the package was signed with key " + signature.key_id_text() +
                    ", not with the configured key " + key.key_id_text());
    gcry_md_hd_t hash = nullptr;
    if (signature.algorithm == MinisignAlgorithm::prehashed &&
        gcry_md_open(&hash, GCRY_MD_BLAKE2B_512, 0) != 0)
        return fail("the signature library cannot be initialised");
    // From here on the verifier owns the hash handle and closes it in its destructor.
    return MinisignVerifier(key, std::move(signature), hash);
}

MinisignVerifier::MinisignVerifier(const MinisignPublicKey& key, MinisignSignature signature,
                                   void* hash)
    : m_key(key), m_signature(std::move(signature)), m_hash(hash) {}

// Taking the handle out of `other` leaves null behind, so that it is closed once and not by both
// destructors. The emptied verifier can be destroyed or assigned to, but a prehashed one has no
// hash left to add to.
MinisignVerifier::MinisignVerifier(MinisignVerifier&& other) noexcept
    : m_key(other.m_key),
      m_signature(std::move(other.m_signature)),
      m_hash(std::exchange(other.m_hash, nullptr)),
      m_legacy_data(std::move(other.m_legacy_data)) {}

MinisignVerifier& MinisignVerifier::operator=(MinisignVerifier&& other) noexcept {
    // Without this test, assigning a verifier to itself would close its hash and then keep the
    // closed handle. The old handle is closed first because the assignment below overwrites it.
    if (this != &other) {
        if (m_hash) gcry_md_close(static_cast<gcry_md_hd_t>(m_hash));
        m_key = other.m_key;
        m_signature = std::move(other.m_signature);
        m_hash = std::exchange(other.m_hash, nullptr);
        m_legacy_data = std::move(other.m_legacy_data);
    }
    return *this;
}

MinisignVerifier::~MinisignVerifier() {
    if (m_hash) gcry_md_close(static_cast<gcry_md_hd_t>(m_hash));
}

Result<void> MinisignVerifier::add(std::span<const std::uint8_t> piece) {
    if (m_signature.algorithm == MinisignAlgorithm::prehashed) {
        gcry_md_write(static_cast<gcry_md_hd_t>(m_hash), piece.data(), piece.size());
        return {};
    }
    // Subtracting avoids an overflow in the sum, and the difference cannot wrap because the stored
    // size never exceeds the limit. With 64000 bytes stored, a piece of 1000 still fits; one of
    // 1001 is refused and none of it is kept.
    if (piece.size() > kMaxLegacyMessage - m_legacy_data.size())
        return fail(
            "the package is signed in the legacy minisign format, which is verified "
            "only for packages of at most 65000 bytes; sign it in the default format");
    m_legacy_data.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return {};
}

Result<void> MinisignVerifier::finish() {
    bool valid;
    if (m_signature.algorithm == MinisignAlgorithm::prehashed) {
        std::array<std::uint8_t, 64> hash{};
        // Reading the digest closes the calculation, so all pieces must have been added before.
        // The 0 selects the handle's only algorithm. The returned buffer belongs to the handle,
        // hence the copy.
        std::memcpy(hash.data(), gcry_md_read(static_cast<gcry_md_hd_t>(m_hash), 0), hash.size());
        valid = ed25519_verify(m_key.key, m_signature.signature, hash);
    } else {
        valid = ed25519_verify(
            m_key.key, m_signature.signature,
            {reinterpret_cast<const std::uint8_t*>(m_legacy_data.data()), m_legacy_data.size()});
    }
    if (!valid) return fail("the package signature is not valid for the configured public key");

    // Rebuilds what the global signature covers: the 64 signature bytes followed by the comment.
    // This ties the comment to this very signature, so one taken from another signature file
    // fails.
    std::vector<std::uint8_t> signed_comment(m_signature.signature.begin(),
                                             m_signature.signature.end());
    signed_comment.insert(signed_comment.end(), m_signature.trusted_comment.begin(),
                          m_signature.trusted_comment.end());
    if (!ed25519_verify(m_key.key, m_signature.global_signature, signed_comment))
        return fail("the trusted comment of the package signature is not valid");
    return {};
}

// Runs the whole sequence with the data as a single piece, so the limit for legacy data applies
// here too. The caller's signature is copied and stays usable.
Result<void> minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                             std::span<const std::uint8_t> data) {
    auto verifier = MinisignVerifier::create(key, signature);
    if (!verifier) return std::unexpected(verifier.error());
    if (auto added = verifier->add(data); !added) return added;
    return verifier->finish();
}

}  // namespace merivane
