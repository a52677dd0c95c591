// The installer checks on their own: release form, file name, download address, the signed
// message, the signature against a trusted key list, and the digest.

#include <gtest/gtest.h>

#include "support/crypto.hpp"
#include "support/test_service/release_publisher.hpp"
#include "update/update_manifest.hpp"

namespace zilvo::update_service {
namespace {

using test_service::ReleaseSigner;
using test_service::SignedFields;

// A release version is three decimal numbers split by single dots, without leading zeros, each
// small enough for 32 unsigned bits. A lone 0 is allowed, so "0.0.0" passes while "01.2.3" fails.
TEST(UpdateVerification, ReleaseVersionForm) {
    // 4294967295 is 2^32 - 1, the largest number accepted; the list below has 4294967296, one
    // more, to pin the limit from the other side.
    for (std::string_view good : {"0.0.0", "2.6.0", "4294967295.0.0", "10.20.30"}) {
        EXPECT_TRUE(is_release_version(good)) << good;
    }
    // Signs, outer spaces and suffixes are refused, not trimmed. The non-ASCII digit in "١.2.3"
    // must fail too, and the twenty nines overflow even 64 bits, so a parser that wraps round
    // would be caught.
    for (std::string_view bad :
         {"", "1.2", "1.2.3.4", "1..3", "01.2.3", "1.02.3", "1.2.3-rc1", "4294967296.0.0", "+2.6.0",
          " 2.6.0", "2.6.0 ", "1.2.", ".1.2", "١.2.3", "99999999999999999999.0.0"}) {
        EXPECT_FALSE(is_release_version(bad)) << bad;
    }
}

TEST(UpdateVerification, FileNameFollowsTheVersion) {
    EXPECT_EQ(expected_file_name("2.6.0").value(), "ZILVO-VPN-2.6.0-x64.exe");
    // The version form is tested before a name is built, so "2.6" yields an error and not a file
    // name with a short version in it.
    EXPECT_EQ(expected_file_name("2.6").error().kind, UpdateServiceError::Kind::IntegrityFailed);
}

TEST(UpdateVerification, VersionIsNewer) {
    struct Case {
        std::string_view candidate, current;
        bool newer;
    };
    // Pieces compare as numbers: as text, "10.0.0" would sort below "9.99.99". In the last row the
    // skipped piece leaves 1, 0, which equals 1.0.0 and so is not newer.
    for (const Case& c : std::initializer_list<Case>{
             {"2.5.10", "2.5.1", true},
             {"2.6.0", "2.5.1", true},
             {"2.5.1.1", "2.5.1", true},
             {"2.5.1.0", "2.5.1", false},
             {"2.5.1", "2.5.1", false},
             {"2.5.0", "2.5.1", false},
             {"10.0.0", "9.99.99", true},
             {"v2..6-beta", "2.5.1", true},                 // numbers only: 2, 6
             {"99999999999999999999.1.0", "1.0.0", false},  // the piece too large is skipped
         }) {
        EXPECT_EQ(version_is_newer(c.candidate, c.current), c.newer)
            << c.candidate << " vs " << c.current;
    }
}

TEST(UpdateVerification, DownloadAddress) {
    const std::string name = "ZILVO-VPN-2.6.0-x64.exe";
    // The host matches in either case, and a written-out :443 is accepted because it is the https
    // default.
    for (std::string_view good : {
             "https://zilvo.example/desktop/ZILVO-VPN-2.6.0-x64.exe",
             "https://www.zilvo.example/desktop/ZILVO-VPN-2.6.0-x64.exe",
             "https://app.zilvo.example/desktop/ZILVO-VPN-2.6.0-x64.exe",
             "HTTPS://ZILVO.EXAMPLE/desktop/ZILVO-VPN-2.6.0-x64.exe",
             "https://zilvo.example:443/desktop/ZILVO-VPN-2.6.0-x64.exe",
         }) {
        auto url = validate_artifact_url(good, name);
        ASSERT_TRUE(url) << good;
        // The default port is dropped in parsing, so even the ":443" address reports no port.
        EXPECT_EQ(url->port(), std::nullopt);
    }
    // Hosts are matched whole against a list: a suffix test would let "evilzilvo.example" through,
    // and a prefix test "zilvo.example.evil.test". The path must be exactly /desktop/ plus the
    // name, in the same case. An empty query or fragment, a bare "?" or "#", is refused like a
    // filled one.
    for (std::string_view bad : {
             "http://zilvo.example/desktop/ZILVO-VPN-2.6.0-x64.exe",
             "https://zilvo.example:8443/desktop/ZILVO-VPN-2.6.0-x64.exe",
             "https://user@zilvo.example/desktop/ZILVO-VPN-2.6.0-x64.exe",
             "https://:pw@zilvo.example/desktop/ZILVO-VPN-2.6.0-x64.exe",
             "https://zilvo.example/desktop/ZILVO-VPN-2.6.0-x64.exe?",
             "https://zilvo.example/desktop/ZILVO-VPN-2.6.0-x64.exe?a=1",
             "https://zilvo.example/desktop/ZILVO-VPN-2.6.0-x64.exe#",
             "https://zilvo.example/desktop/ZILVO-VPN-2.6.0-x64.exe#top",
             "https://zilvo.example/Desktop/ZILVO-VPN-2.6.0-x64.exe",
             "https://zilvo.example/desktop/sub/ZILVO-VPN-2.6.0-x64.exe",
             "https://zilvo.example/desktop/ZILVO-VPN-2.6.0-x64.exe/",
             "https://zilvo.example//desktop/ZILVO-VPN-2.6.0-x64.exe",
             "https://cdn.zilvo.example/desktop/ZILVO-VPN-2.6.0-x64.exe",
             "https://evilzilvo.example/desktop/ZILVO-VPN-2.6.0-x64.exe",
             "https://zilvo.example.evil.test/desktop/ZILVO-VPN-2.6.0-x64.exe",
             "https://zilvo.example./desktop/ZILVO-VPN-2.6.0-x64.exe",
             "https://127.0.0.1/desktop/ZILVO-VPN-2.6.0-x64.exe",
             "zilvo.example/desktop/ZILVO-VPN-2.6.0-x64.exe",
             "",
         }) {
        EXPECT_FALSE(validate_artifact_url(bad, name)) << bad;
    }
}

// The order of the fields and the newline after the last one are part of what is signed; changing
// either makes existing signatures fail.
TEST(UpdateVerification, SignedMessageIsSevenLines) {
    EXPECT_EQ(signed_release_message("k", "windows", "2.6.0", "f.exe", "ab", true),
              "zilvo-desktop-release:\nk\nwindows\n2.6.0\nf.exe\nab\n1\n");
    EXPECT_EQ(signed_release_message("k", "windows", "2.6.0", "f.exe", "ab", false).back(), '\n');
}

// The signed fields of a release, and the trusted list that holds the signer's key.
class UpdateSignature : public ::testing::Test {
  protected:
    // The record carries only the key id, signature and mandatory flag. The other signed fields
    // reach the check separately, so a record made from altered fields no longer matches them.
    ReleaseSignature record_for(const SignedFields& fields) const {
        return {fields.key_id, crypto::base64_encode(signer.sign(fields)), fields.mandatory};
    }
    // Platform, version, file name and digest come from the fixture, not from what the record was
    // signed over. A record signed for "linux" is therefore checked against a "windows" message
    // and must fail.
    std::expected<void, UpdateServiceError> verify(const std::string& keys,
                                                   const ReleaseSignature& record) const {
        return verify_signature(keys, "windows", fields.version, fields.file_name, fields.sha256,
                                record);
    }

    ReleaseSigner signer;
    SignedFields fields{
        std::string(test_service::kReleaseKeyId), "windows", "2.6.0", "ZILVO-VPN-2.6.0-x64.exe",
        crypto::sha256_hex("installer"),          true};
};

TEST_F(UpdateSignature, GoodSignatureFromAnyMatchingEntry) {
    const ReleaseSignature record = record_for(fields);
    EXPECT_TRUE(verify(signer.trusted_keys(), record));
    ReleaseSigner other("other-key");
    // An entry with another id and one with no colon are passed over; neither spoils the rest of
    // the list.
    EXPECT_TRUE(verify(other.trusted_keys() + ",no-colon," + signer.trusted_keys(), record));
}

// The input must be valid base64 of 64 bytes: R in the first 32, the scalar S in the last 32, low
// byte first. Adding the base point's order L leaves the signature equation true, so only a range
// check on S can refuse the result.
std::string with_scalar_plus_order(std::string signature_b64) {
    // S + L: the same signature with a non-canonical scalar.
    static constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                                0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    auto bytes = *crypto::base64_decode(signature_b64);
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        // The sum is at most 255 + 255 + 1 = 511, so the carry is 0 or 1. For example 0x20 + 0xed
        // = 0x10d stores 0x0d and carries 1. With S below L, nothing is carried out of the last
        // byte.
        const unsigned sum = bytes[32 + i] + kOrder[i] + carry;
        bytes[32 + i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
    return crypto::base64_encode(bytes);
}

TEST_F(UpdateSignature, RefusedRecordsAndKeys) {
    // The identity point: of small order as a key and as R.
    crypto::Bytes identity(32, 0);
    identity[0] = 1;
    // y = p + 1: not a canonical encoding of a point.
    crypto::Bytes non_canonical(32, 0xff);
    // Here p is 2^255 - 19, whose low byte is 0xed, so 0xee is p + 1. Reduced modulo p it is 1,
    // the identity again, written in a second way.
    non_canonical[0] = 0xee;
    // The top bit of the last byte holds the sign of x, so it stays clear.
    non_canonical[31] = 0x7f;
    const std::string id(test_service::kReleaseKeyId);
    const ReleaseSignature good = record_for(fields);
    auto flipped = *crypto::base64_decode(good.signature);
    // Byte 5 lies in R; S is untouched.
    flipped[5] ^= 0x01;
    auto small_r = *crypto::base64_decode(good.signature);
    std::copy(identity.begin(), identity.end(), small_r.begin());

    struct Case {
        std::string name;
        std::string keys;
        ReleaseSignature record;
    };
    // Only the hex letters change. This copy is signed as it stands, so its signature is good and
    // the digest's form is the sole ground for refusal.
    SignedFields upper = fields;
    for (auto& c : upper.sha256)
        c = static_cast<char>(std::toupper(c));
    SignedFields linux_line = fields;
    linux_line.platform = "linux";
    SignedFields unsigned_mandatory = fields;
    unsigned_mandatory.mandatory = false;
    // The flag is changed after signing, so the message rebuilt from the record differs from the
    // signed one. This keeps a mandatory update from being passed off as optional;
    // unsigned_mandatory covers the reverse.
    ReleaseSignature mandatory_mismatch = record_for(fields);
    mandatory_mismatch.mandatory = false;
    ReleaseSignature unpadded = good;
    // 64 bytes encode to 88 characters ending in "==", so two are removed.
    while (unpadded.signature.back() == '=')
        unpadded.signature.pop_back();
    ReleaseSignature unknown_id = good;
    unknown_id.key_id = "zilvo-release-2025";
    ReleaseSignature case_of_id = good;
    case_of_id.key_id = "Zilvo-release-2026";

    // Rows differ from an accepted record or key list in one respect. Only the first entry with
    // the matching id is tried, so a right key later in the list does not help. The added "A"
    // makes the url-safe row differ from the good text even when the signature has no character
    // that the two alphabets write differently.
    const std::vector<Case> cases = {
        {"one flipped bit", signer.trusted_keys(), {id, crypto::base64_encode(flipped), true}},
        {"unknown key id", signer.trusted_keys(), unknown_id},
        {"key id in another case", signer.trusted_keys(), case_of_id},
        {"other key under the id", ReleaseSigner().trusted_keys(), good},
        {"first matching entry is wrong",
         ReleaseSigner().trusted_keys() + "," + signer.trusted_keys(), good},
        {"non-canonical scalar",
         signer.trusted_keys(),
         {id, with_scalar_plus_order(good.signature), true}},
        {"small-order R", signer.trusted_keys(), {id, crypto::base64_encode(small_r), true}},
        {"small-order key", id + ":" + crypto::base64_encode(identity), good},
        {"non-canonical key", id + ":" + crypto::base64_encode(non_canonical), good},
        {"key of 31 bytes", id + ":" + crypto::base64_encode(crypto::Bytes(31, 7)), good},
        {"key entry with spaces", id + ": " + signer.trusted_keys().substr(id.size() + 1), good},
        {"signature without padding", signer.trusted_keys(), unpadded},
        {"signature in url-safe base64",
         signer.trusted_keys(),
         {id,
          crypto::base64_encode(*crypto::base64_decode(good.signature),
                                crypto::Base64Variant::UrlSafe) +
              "A",
          true}},
        {"signed for another platform", signer.trusted_keys(), record_for(linux_line)},
        {"record not mandatory, signed mandatory", signer.trusted_keys(), mandatory_mismatch},
        {"record mandatory, signed not",
         signer.trusted_keys(),
         {id, record_for(unsigned_mandatory).signature, true}},
        {"empty key list", "", good},
    };
    for (const Case& c : cases) {
        // Refusals share one error kind, whatever the cause, so the row's name is needed to tell
        // which failed.
        EXPECT_EQ(verify(c.keys, c.record).error().kind, UpdateServiceError::Kind::IntegrityFailed)
            << c.name;
    }
    // Capital hex fails on the digest's form, even under a signature made over it.
    EXPECT_FALSE(verify_signature(signer.trusted_keys(), "windows", upper.version, upper.file_name,
                                  upper.sha256, record_for(upper)));
}

TEST(UpdateVerification, DigestOfTheBytes) {
    std::string bytes(1000, 'x');
    const std::string digest = crypto::sha256_hex(bytes);
    EXPECT_TRUE(verify_artifact_bytes(bytes, digest));
    // Changing the very last byte shows that the digest covers the whole input.
    bytes[999] = 'y';
    EXPECT_FALSE(verify_artifact_bytes(bytes, digest));
    std::string upper = crypto::sha256_hex(std::string(1000, 'x'));
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(c));
    // The bytes are right here; the digest is refused for its capitals, as in the signature check.
    EXPECT_FALSE(verify_artifact_bytes(std::string(1000, 'x'), upper));
}

// The texts are compared whole. The integrity and missing-version errors take no detail, while the
// others append theirs after a fixed prefix.
TEST(UpdateVerification, ErrorTexts) {
    EXPECT_EQ(UpdateServiceError::integrity_failed().display(),
              "подпись обновления или контрольная сумма не подтверждена");
    EXPECT_EQ(UpdateServiceError::missing_version().display(),
              "update manifest does not contain version");
    EXPECT_EQ(UpdateServiceError::request("x").display(), "update request failed: x");
    EXPECT_EQ(UpdateServiceError::install("x").display(), "update install failed: x");
    EXPECT_EQ(UpdateServiceError::invalid_manifest_url("x").display(),
              "invalid update manifest URL: x");
}

}  // namespace
}  // namespace zilvo::update_service
