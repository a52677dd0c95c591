/*
 * Checks signing, hashing, text encodings and random values against published vectors, round trips
 * and malformed input. The Ed25519 tests share one table of vectors and turn its hex text into
 * bytes through from_hex(), then into keys and signatures. Functions that can fail return a value
 * or an error, so the tests assert success before they read the result. The decoding tests give as
 * much weight to refused text as to accepted text.
 */
#include "support/crypto.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace zilvo::crypto {
namespace {

// Bad hex is recorded as a failure and yields empty bytes, so the calling test runs on.
// ASSERT_TRUE can't be used here because it needs a function that returns void.
Bytes from_hex(std::string_view hex) {
    auto bytes = hex_decode(hex);
    EXPECT_TRUE(bytes.has_value()) << hex;
    return bytes.value_or(Bytes{});
}

// Copies byte for byte, so values that aren't printable text, such as 0xfb 0xff, compare correctly
// too.
std::string text_of(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// RFC 8032, section 7.1, tests 1 to 3.
struct Ed25519Vector {
    // All four fields are lowercase hex, since the output of hex_encode() is compared with them
    // directly. An empty message stands for zero bytes.
    std::string seed;
    std::string public_key;
    std::string message;
    std::string signature;
};
const std::vector<Ed25519Vector> kRfc8032 = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "4"
     "6bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d"
     "8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6"
     "594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, MatchesRfc8032Vectors) {
    for (const auto& v : kRfc8032) {
        auto key = SigningKey::from_seed(from_hex(v.seed));
        ASSERT_TRUE(key.has_value());
        EXPECT_EQ(hex_encode(key->public_key()), v.public_key);
        EXPECT_EQ(hex_encode(key->seed()), v.seed);
        const Bytes message = from_hex(v.message);
        const Signature signature = key->sign(message);
        // Ed25519 signing is deterministic, so the signature can be compared with a fixed text.
        EXPECT_EQ(hex_encode(signature), v.signature);
        EXPECT_TRUE(verify(key->public_key(), message, signature));
        EXPECT_TRUE(is_valid_public_key(key->public_key()));
    }
}

TEST(Ed25519, VerificationIsStrict) {
    const auto& v = kRfc8032[1];
    const PublicKey key = public_key_from(from_hex(v.public_key)).value();
    const Bytes message = from_hex(v.message);
    const Signature good = signature_from(from_hex(v.signature)).value();
    ASSERT_TRUE(verify(key, message, good));

    // The signed message is the single byte 0x72, "r", so "s" (0x73) differs from it in one bit.
    EXPECT_FALSE(verify(key, std::string_view("s"), good)) << "another message";
    Signature flipped = good;
    // Byte 10 lies in the first half of the signature, the encoded point R. The scalar S fills
    // bytes 32 to 63 and is altered separately below.
    flipped[10] ^= 0x01;
    EXPECT_FALSE(verify(key, message, flipped));

    // S + L (the group order) is the same scalar written non-canonically.
    static constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                                0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    Signature malleable = good;
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        // Adds byte by byte, lowest first, because S is little-endian. Here 0x08 + 0xed gives 0xf5
        // with no carry, then 0x5a + 0xd3 gives 0x12d, which stores 0x2d and carries 1. The last
        // sum is 0x00 + 0x10, so the result still fits in 32 bytes.
        const unsigned sum = malleable[32 + i] + kOrder[i] + carry;
        malleable[32 + i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
    EXPECT_FALSE(verify(key, message, malleable));

    // The neutral point is of small order: no signature may pass with it.
    PublicKey identity{};
    // The neutral point has y = 1, which is encoded as a byte 0x01 followed by zeros.
    identity[0] = 0x01;
    EXPECT_FALSE(is_valid_public_key(identity));
    Signature zero{};
    // With R neutral and S zero, the bare equation S*B = R + h*A holds for the neutral key
    // whatever the message, so only a check on the points themselves can refuse this.
    zero[0] = 0x01;
    EXPECT_FALSE(verify(identity, message, zero));
    // Cutting two hex digits leaves 31 bytes, so this one fails on length.
    EXPECT_FALSE(is_valid_public_key(from_hex(v.public_key.substr(2))));
}

TEST(Ed25519, SizesAreChecked) {
    struct Case {
        std::size_t size;
        std::string error;
    };
    // One byte below and one above the valid size, with the actual size expected in the error
    // text.
    for (const Case& c : {Case{31, "crypto: an Ed25519 seed has 32 bytes, not 31"},
                          Case{33, "crypto: an Ed25519 seed has 32 bytes, not 33"}}) {
        auto key = SigningKey::from_seed(Bytes(c.size, 7));
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error().display(), c.error);
    }
    EXPECT_FALSE(public_key_from(Bytes(31)).has_value());
    EXPECT_FALSE(signature_from(Bytes(63)).has_value());
}

TEST(Ed25519, GeneratedKeysSignTextAsGiven) {
    auto first = SigningKey::generate();
    auto second = SigningKey::generate();
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_NE(first->seed(), second->seed());
    // Rebuilding from the seed must give the same key pair, so comparing the public keys is
    // enough.
    auto again = SigningKey::from_seed(first->seed());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->public_key(), first->public_key()) << "the seed is all that must be stored";

    const Signature plain = first->sign("payload");
    EXPECT_TRUE(verify(first->public_key(), "payload", plain));
    EXPECT_FALSE(verify(first->public_key(), "payload ", plain));
    EXPECT_FALSE(verify(second->public_key(), "payload", plain));
    // Signing uses no fresh randomness, so the difference comes from the trailing space alone.
    EXPECT_NE(first->sign("payload "), plain);
}

TEST(Sha256, KnownAnswers) {
    struct Case {
        std::string input;
        std::string digest;
    };
    // The 56-byte text needs a second block: with the 0x80 marker and the 8-byte length it takes
    // 65 bytes. The million letters run through many blocks.
    const std::vector<Case> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sha256_hex(c.input), c.digest) << c.input.substr(0, 10);
        EXPECT_EQ(hex_encode(sha256(c.input)), c.digest);
        // In pieces of uneven sizes, none aligned to the 64-byte block.
        Sha256 pieces;
        // The sizes run 1, 8, 15 and so on up to 99, then go on from 9. For "abc" the pieces are
        // "a" and "bc", since substr() stops at the end. Empty input skips the loop and tests
        // finish() without any update().
        for (std::size_t at = 0, size = 1; at < c.input.size(); at += size, size = size % 97 + 7) {
            pieces.update(as_bytes(std::string_view(c.input).substr(at, size)));
        }
        EXPECT_EQ(hex_encode(pieces.finish()), c.digest) << c.input.substr(0, 10);
    }
}

TEST(CryptoBase64, EncodesEachVariant) {
    struct Case {
        std::string input;
        std::string standard;
    };
    // RFC 4648, section 10.
    const std::vector<Case> cases = {{"", ""},
                                     {"f", "Zg=="},
                                     {"fo", "Zm8="},
                                     {"foo", "Zm9v"},
                                     {"foob", "Zm9vYg=="},
                                     {"fooba", "Zm9vYmE="},
                                     {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.input), c.standard);
        EXPECT_EQ(text_of(base64_decode(c.standard).value()), c.input);
    }
    // These 16 bits split into the values 62, 63 and 60. The first two are the only ones on which
    // the standard and URL-safe alphabets differ.
    const Bytes high = {0xfb, 0xff};
    EXPECT_EQ(base64_encode(high), "+/8=");
    EXPECT_EQ(base64_encode(high, Base64Variant::StandardUnpadded), "+/8");
    EXPECT_EQ(base64_encode(high, Base64Variant::UrlSafe), "-_8=");
    EXPECT_EQ(base64_encode(high, Base64Variant::UrlSafeUnpadded), "-_8");
}

TEST(CryptoBase64, DecodingIsStrict) {
    struct Case {
        std::string text;
        Base64Variant variant;
        std::optional<std::string> decoded;  // nullopt: refused
    };
    using V = Base64Variant;
    // A byte string has just one accepted text per variant. "Zg" holds 12 bits, 8 for "f" and 4
    // left over that must be zero; "Zh" sets the lowest of them and is refused.
    const std::vector<Case> cases = {
        {"Zm9vYmE=", V::Standard, "fooba"},         {"", V::Standard, ""},
        {"Zg", V::Standard, std::nullopt},           // padding missing
        {"Zg=", V::Standard, std::nullopt},          // padding short
        {"Zg===", V::Standard, std::nullopt},        // padding too long
        {"Zh==", V::Standard, std::nullopt},         // stray bits in the last character
        {"Zm9=", V::Standard, std::nullopt},         // stray bits
        {"Z", V::Standard, std::nullopt},            // a lone character
        {"Zg==Zg==", V::Standard, std::nullopt},     // data after the padding
        {" Zg==", V::Standard, std::nullopt},        // white space
        {"Zg==\n", V::Standard, std::nullopt},       // a line end
        {"Zm9v YmFy", V::Standard, std::nullopt},    // inner white space
        {"-_8=", V::Standard, std::nullopt},         // the URL-safe alphabet
        {"+/8=", V::Standard, "\xfb\xff"},           //
        {"+/8=", V::UrlSafe, std::nullopt},          // the standard alphabet
        {"-_8=", V::UrlSafe, "\xfb\xff"},            //
        {"-_8", V::UrlSafeUnpadded, "\xfb\xff"},     //
        {"-_8=", V::UrlSafeUnpadded, std::nullopt},  // padding where none belongs
        {"Zg", V::StandardUnpadded, "f"},            //
        {"Zh", V::StandardUnpadded, std::nullopt},   // stray bits
    };
    for (const auto& c : cases) {
        auto decoded = base64_decode(c.text, c.variant);
        // An expected value selects the success branch, even when it is the empty string. Every
        // refusal must give the same error text.
        if (c.decoded) {
            ASSERT_TRUE(decoded.has_value()) << c.text;
            EXPECT_EQ(text_of(*decoded), *c.decoded) << c.text;
        } else {
            ASSERT_FALSE(decoded.has_value()) << c.text;
            EXPECT_EQ(decoded.error().display(), "crypto: invalid base64 text");
        }
    }
}

TEST(CryptoBase64, PublicKeyTextHasFortyFourCharacters) {
    const Bytes key = from_hex(kRfc8032[0].public_key);
    const std::string text = base64_encode(key);
    // 32 bytes are ten groups of three plus two bytes, so eleven groups of four characters, the
    // last ending in one "=".
    EXPECT_EQ(text.size(), 44u);
    EXPECT_EQ(base64_decode(text).value(), key);
}

TEST(CryptoHex, RoundTripsAndRefusesOtherText) {
    const Bytes bytes = {0x00, 0x7f, 0x80, 0xff};
    EXPECT_EQ(hex_encode(bytes), "007f80ff");
    EXPECT_EQ(hex_decode("007f80ff").value(), bytes);
    EXPECT_EQ(hex_decode("007F80FF").value(), bytes);
    EXPECT_EQ(hex_decode("").value(), Bytes{});
    // "0g" and "0x00" have an even length and so must fail on a character; the other three also
    // have an odd length.
    for (std::string_view bad : {"0", "0g", "0x00", " 00", "00 "}) {
        EXPECT_FALSE(hex_decode(bad).has_value()) << bad;
    }
}

TEST(CryptoRandom, BytesAndNumbersFromTheSystem) {
    // Asking for zero bytes is a success with an empty result, not an error.
    auto none = random_bytes(0);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    auto bytes = random_bytes(64);
    ASSERT_TRUE(bytes.has_value());
    // A working source gives 64 zero bytes with a chance of 2^-512, so this won't fail by
    // accident.
    EXPECT_NE(*bytes, Bytes(64, 0));
    auto a = random_u64();
    auto b = random_u64();
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(random_u32().has_value());
}

TEST(CryptoUuid, VersionFourInLowercase) {
    // The fixed 4 is the version digit. The digit 8, 9, a or b carries the variant, whose top two
    // bits are 10.
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto uuid = uuid_v4();
        ASSERT_TRUE(uuid.has_value());
        EXPECT_TRUE(std::regex_match(*uuid, form)) << *uuid;
        seen.insert(*uuid);
    }
    // The set drops duplicates, so a size of 200 means that no two values were equal.
    EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace zilvo::crypto
