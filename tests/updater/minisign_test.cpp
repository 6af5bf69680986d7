/*
 * Signs files in a temporary folder with the real minisign tool, through sign_file, and checks
 * that the updater's reader and verifier accept the result and refuse altered versions of it.
 * Signatures come back as base64 text, go through MinisignSignature::parse_base64 or parse, and
 * then meet a public key in minisign_verify, or in MinisignVerifier when the data arrives in
 * pieces. The tests then change the key, the data or the comment of a good signature, so that a
 * refusal can be traced to that change. The last test needs no tool: it feeds fixed texts to the
 * readers.
 */
#include <gtest/gtest.h>

#include "support.hpp"
#include "updater/minisign.hpp"
#include "updater/updater.hpp"

namespace merivane {
namespace {

using namespace test;

// The span only points into the string, so the string must outlive it. A temporary argument lasts
// just to the end of the full expression that makes the call.
std::span<const std::uint8_t> bytes(const std::string& s) { return package_bytes(s); }

// Takes the key file's own text, comment line included, while parse_base64 takes that same text
// encoded once more, as test_pubkey returns it.
MinisignPublicKey key_of(const std::string& name) {
    auto key = MinisignPublicKey::parse(read_file(key_path(name)));
    EXPECT_TRUE(key) << key.error().text;
    return *key;
}

class Minisign : public ::testing::Test {
  protected:
    TempDir dir;
    std::string content = "\177ELF payload of the package\n";
    // Must stay below dir: members are initialised in declaration order and this path is built
    // from the folder.
    std::filesystem::path file = dir / "package";
    void SetUp() override { write_file(file, content); }
};

TEST_F(Minisign, ReadsTheConfiguredKeyForm) {
    // test_pubkey encodes the whole key file, so the reader has to undo two layers of base64: one
    // around the file and one in its key line.
    auto key = MinisignPublicKey::parse_base64(test_pubkey());
    ASSERT_TRUE(key) << key.error().text;
    // The key id as the key file's comment names it.
    std::string file = read_file(key_path("test.pub"));
    EXPECT_NE(file.find(key->key_id_text()), std::string::npos) << key->key_id_text();
}

TEST_F(Minisign, AcceptsBothFormatsOfTheRealTool) {
    for (auto format : {SignatureFormat::prehashed, SignatureFormat::legacy}) {
        auto sig = MinisignSignature::parse_base64(sign_file(file, "test.key", "ok", format));
        ASSERT_TRUE(sig) << sig.error().text;
        EXPECT_EQ(sig->algorithm, format == SignatureFormat::legacy ? MinisignAlgorithm::legacy
                                                                    : MinisignAlgorithm::prehashed);
        // The value is the text after the "trusted comment: " prefix, exactly as it was passed to
        // the tool.
        EXPECT_EQ(sig->trusted_comment, "ok");
        auto verified = minisign_verify(key_of("test.pub"), *sig, bytes(content));
        EXPECT_TRUE(verified) << verified.error().text;
    }
}

// Starts from one genuine signature per format and changes one thing at a time. The error texts
// tell the stages apart: the key id, then the signature over the package, then the one over the
// trusted comment.
TEST_F(Minisign, RefusesWhatTheKeyDidNotSign) {
    for (auto format : {SignatureFormat::prehashed, SignatureFormat::legacy}) {
        std::string encoded = sign_file(file, "test.key", "timestamp:1\tfile:package", format);
        auto sig = MinisignSignature::parse_base64(encoded);
        ASSERT_TRUE(sig);

        // Another key: refused by its key id before any arithmetic.
        auto other = minisign_verify(key_of("other.pub"), *sig, bytes(content));
        ASSERT_FALSE(other);
        EXPECT_NE(other.error().text.find("not with the configured key"), std::string::npos);

        // A package changed by one bit.
        std::string tampered = content;
        // Byte 10 is the second 'a' of "payload" (the \177 escape is one byte), so 0x61 becomes
        // 0x60 and the length stays the same.
        tampered[10] ^= 1;
        auto bad = minisign_verify(key_of("test.pub"), *sig, bytes(tampered));
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().text,
                  "the package signature is not valid for the configured public key");

        // A trusted comment edited after signing.
        auto edited = *sig;
        // The package and its signature still match here, so the refusal has to come from the
        // second signature, which covers the trusted comment.
        edited.trusted_comment = "timestamp:1\tfile:other";
        auto comment = minisign_verify(key_of("test.pub"), edited, bytes(content));
        ASSERT_FALSE(comment);
        EXPECT_EQ(comment.error().text,
                  "the trusted comment of the package signature is not valid");

        // A key with the right id but other key bytes.
        auto forged = key_of("other.pub");
        // With the id copied over, comparing ids no longer tells the keys apart; only the
        // signature check itself can refuse this one.
        forged.key_id = key_of("test.pub").key_id;
        EXPECT_FALSE(minisign_verify(forged, *sig, bytes(content)));
    }
}

TEST_F(Minisign, AcceptsCarriageReturnsAndAFinalLineBreak) {
    // sign_file returns base64, while parse below wants the plain text of the signature file, so
    // one layer is removed first.
    std::string text = *decode_base64(sign_file(file));
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    auto sig = MinisignSignature::parse(crlf);
    ASSERT_TRUE(sig) << sig.error().text;
    // Parsing alone would not prove enough: a '\r' left at the end of the trusted comment would
    // make it differ from the signed text and fail here.
    EXPECT_TRUE(minisign_verify(key_of("test.pub"), *sig, bytes(content)));
}

// The signature library takes a little less than 64 KiB of message for Ed25519 over the data:
// the legacy format verifies up to that size and is refused, not crashed on, above it.
TEST_F(Minisign, LegacyFormatUpToItsLimit) {
    // The last size that is accepted and the first that is refused.
    for (std::size_t size : {std::size_t{65000}, std::size_t{65001}}) {
        std::string package(size, 'p');
        write_file(file, package);
        auto sig = MinisignSignature::parse_base64(
            sign_file(file, "test.key", "ok", SignatureFormat::legacy));
        ASSERT_TRUE(sig);
        auto verified = minisign_verify(key_of("test.pub"), *sig, bytes(package));
        if (size == 65000) {
            EXPECT_TRUE(verified) << verified.error().text;
        } else {
            // The signature is genuine for these 65001 bytes, so the size alone is the reason for
            // the refusal, and the error has to name the legacy format.
            ASSERT_FALSE(verified);
            EXPECT_NE(verified.error().text.find("legacy minisign format"), std::string::npos)
                << verified.error().text;
        }
        // The default format has no such limit.
        auto prehashed = MinisignSignature::parse_base64(sign_file(file));
        ASSERT_TRUE(prehashed);
        EXPECT_TRUE(minisign_verify(key_of("test.pub"), *prehashed, bytes(package)));
    }
    // An oversized trusted comment from a forged file is refused, not a crash.
    auto sig = MinisignSignature::parse_base64(sign_file(file));
    ASSERT_TRUE(sig);
    // Set after parsing, so the long comment reaches minisign_verify whatever the reader itself
    // would accept.
    sig->trusted_comment.assign(70000, 'c');
    // The file still holds the 65001 bytes of the loop's last round, which are the bytes that sig
    // was made for.
    EXPECT_FALSE(minisign_verify(key_of("test.pub"), *sig, bytes(read_file(file))));
}

// Data that arrives in pieces, as a download hands it over, verifies as the whole does: the
// hash runs across the pieces' edges, a change in any piece is caught, and legacy data is
// refused at the piece that takes it beyond the limit.
TEST_F(Minisign, VerifiesDataInPieces) {
    std::string package;
    // Consecutive numbers give data that does not repeat from piece to piece, and the loop stops
    // at 1048593 bytes or slightly more. Pieces of 16384 bytes then leave a tail of at least 17
    // bytes after 64 full ones, and pieces of 65537 leave at least 1 byte after 16 full ones.
    for (int i = 0; package.size() < (1u << 20) + 17; ++i) package += std::to_string(i * 7919);
    write_file(file, package);
    auto verify_in_pieces = [&](const std::string& data, const std::string& signature,
                                std::size_t piece) -> Result<void> {
        auto sig = MinisignSignature::parse_base64(signature);
        if (!sig) return std::unexpected(sig.error());
        auto verifier = MinisignVerifier::create(key_of("test.pub"), *sig);
        if (!verifier) return std::unexpected(verifier.error());
        for (std::size_t at = 0; at < data.size(); at += piece) {
            // The last piece is cut to what remains, because subspan must not reach beyond the
            // end.
            auto part = bytes(data).subspan(at, std::min(piece, data.size() - at));
            // The first refusal ends the run, so a limit hit halfway is reported without calling
            // finish.
            if (auto added = verifier->add(part); !added) return added;
        }
        return verifier->finish();
    };
    const std::string prehashed = sign_file(file);
    for (std::size_t piece : {std::size_t{1000}, std::size_t{16384}, std::size_t{65537}}) {
        SCOPED_TRACE(piece);
        auto whole = verify_in_pieces(package, prehashed, piece);
        EXPECT_TRUE(whole) << whole.error().text;
        std::string changed = package;
        // A byte in the middle lies in neither the first nor the last piece for these three sizes,
        // so a verifier that skipped inner pieces would be caught.
        changed[changed.size() / 2] ^= 1;
        EXPECT_FALSE(verify_in_pieces(changed, prehashed, piece));
    }
    const std::string small(65000, 's');
    write_file(file, small);
    const std::string legacy = sign_file(file, "test.key", "ok", SignatureFormat::legacy);
    auto kept = verify_in_pieces(small, legacy, 4096);
    EXPECT_TRUE(kept) << kept.error().text;
    // 65000 bytes make 15 pieces of 4096 (61440 bytes) and one of 3560. The added "!" makes the
    // last piece 3561 bytes long and the total 65001, one above the limit.
    auto beyond = verify_in_pieces(small + "!", legacy, 4096);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().text,
              "the package is signed in the legacy minisign format, which is verified only for "
              "packages of at most 65000 bytes; sign it in the default format");
}

// Keys of small order are never a signer's; they are refused like any wrong key, not crashed on.
TEST_F(Minisign, RefusesKeysOfSmallOrder) {
    auto sig = MinisignSignature::parse_base64(sign_file(file));
    ASSERT_TRUE(sig);
    // Each pair is a byte index and its value, for the first and last of the 32 key bytes; the
    // bytes between come from the fill below. The encoding is little-endian, with the sign in the
    // top bit of byte 31.
    const std::pair<std::size_t, std::uint8_t> points[][2] = {
        {{0, 0x00}, {31, 0x00}},  // y = 0
        {{0, 0x01}, {31, 0x00}},  // the neutral element
        {{0, 0x01}, {31, 0x80}},  // the neutral element with the sign bit
        {{0, 0xec}, {31, 0x7f}},  // y = p - 1
    };
    for (const auto& point : points) {
        // Starting from the right key keeps its key id, so the check gets past the id comparison
        // to the point itself.
        auto key = key_of("test.pub");
        // Only the last row starts with 0xec and needs 0xff in between: p - 1 is ec, thirty times
        // ff, then 7f. The other rows are zero there.
        key.key.fill(point[0].first == 0 && point[0].second >= 0xec ? 0xff : 0x00);
        for (const auto& [at, value] : point) key.key[at] = value;
        auto verified = minisign_verify(key, *sig, bytes(content));
        ASSERT_FALSE(verified);
        EXPECT_EQ(verified.error().text,
                  "the package signature is not valid for the configured public key");
    }
}

TEST(MinisignReader, RefusesMalformedFiles) {
    const std::string key_line = "RWQ/imFuUraTihEOePivf8GQZl5NdYlF26jlH8hbFvmh81tprtGo/UZX";
    // A good key line is 56 characters, which decode to 42 bytes: 2 for the algorithm, 8 for the
    // key id and 32 for the key. One character less is not whole base64, and "AAAA" more gives 45
    // bytes.
    const char* bad_keys[] = {
        "",
        "RWQ/imFuUraTihEOePivf8GQZl5NdYlF26jlH8hbFvmh81tprtGo/UZX\n",  // no comment line
        "untrusted comment: x\n",
        "untrusted comment: x\nRWQ/imFuUraTihEOePivf8GQZl5NdYlF26jlH8hbFvmh81tprtGo/UZ\n",
        "untrusted comment: x\nRWQ/imFuUraTihEOePivf8GQZl5NdYlF26jlH8hbFvmh81tprtGo/UZXAAAA\n",
        "untrusted comment: x\n RWQ/imFuUraTihEOePivf8GQZl5NdYlF26jlH8hbFvmh81tprtGo/UZX\n",
        "untrusted comment: x\nRUQ/imFuUraTihEOePivf8GQZl5NdYlF26jlH8hbFvmh81tprtGo/UZX\n",  // "ED"
        "comment: x\nRWQ/imFuUraTihEOePivf8GQZl5NdYlF26jlH8hbFvmh81tprtGo/UZX\n",
    };
    for (const char* text : bad_keys) EXPECT_FALSE(MinisignPublicKey::parse(text)) << text;
    // The same key line passes under a proper comment line, even without a final line break, so
    // the rows above fail for their altered detail.
    EXPECT_TRUE(MinisignPublicKey::parse("untrusted comment: x\n" + key_line));
    EXPECT_FALSE(MinisignPublicKey::parse_base64("not base64!"));

    // Starts with "RUQ", which the list above refuses for a key: that algorithm mark belongs to
    // prehashed signatures only.
    const std::string sig_line =
        "RUQ/imFuUraTij0/tGktxpwEqZ2AYnMHmYuBXZZbkro2+FljEKHTSQopL4qE0GoX4KBcgDSaDI/uBNeM/"
        "t+xyukRRVnY0wGnEQw=";
    const std::string global =
        "TfypOF9qBEVPnIdY4+8DCTRnT5jOCi7/vDfOI82R1wwxHf0LeDhwj73gWMbLCLTuKhzNtpXDaZ0TRFyJQTsoBA==";
    const std::string good =
        "untrusted comment: u\n" + sig_line + "\ntrusted comment: t\n" + global;
    ASSERT_TRUE(MinisignSignature::parse(good));
    // Each row after the first spoils one part of the good text. Cutting four characters off the
    // global signature leaves valid base64, but 61 bytes instead of 64, so the length has to be
    // checked as well.
    const std::string bad_sigs[] = {
        "",
        "untrusted comment: u\n" + sig_line + "\ntrusted comment: t\n",
        "untrusted comment: u\n" + sig_line + "\ncomment: t\n" + global,
        "u\n" + sig_line + "\ntrusted comment: t\n" + global,
        "untrusted comment: u\n" + sig_line + "AA\ntrusted comment: t\n" + global,
        "untrusted comment: u\n" + sig_line + "\ntrusted comment: t\n" + global + "\nextra",
        "untrusted comment: u\n" + sig_line + "\ntrusted comment: t\n" + global.substr(4),
        "untrusted comment: u\nRX" + sig_line.substr(2) + "\ntrusted comment: t\n" + global,
    };
    for (const auto& text : bad_sigs) EXPECT_FALSE(MinisignSignature::parse(text)) << text;
    EXPECT_FALSE(MinisignSignature::parse_base64("@@@@"));
}

}  // namespace
}  // namespace merivane
