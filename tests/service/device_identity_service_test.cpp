/*
 * Exercises the device identity against real files in a temporary environment. Loading combines an
 * installation id from the binding file, a signing key from secure storage and a fingerprint
 * computed from both; the binding calls then change the device id and credential around them. The
 * tests check which of these parts survive each operation, and which calls still work when one
 * part is damaged. The last tests need no files: they parse registry query output into a Windows
 * version text and check that the result is cached.
 */
#include "service/device_identity_service.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "storage/data_dir.hpp"
#include "storage/secure_storage.hpp"
#include "support/crypto.hpp"
#include "support/temp_env.hpp"
#include "support/test_service/service_hosts.hpp"

namespace zilvo::device_identity_service {
namespace {

using secure_storage::SecureStorage;

// Gives each test a fresh environment, so no binding file or key carries over from another test.
// The fixed computer name makes the expected device name predictable. Members are built before the
// constructor body runs, so env is ready when the name is set.
class DeviceIdentityTest : public ::testing::Test {
  protected:
    DeviceIdentityTest() { env.set("COMPUTERNAME", "DESK-7"); }

    // Returns the file's exact text. A missing file reads as an empty string, not as a failure.
    std::string binding_text() {
        std::ifstream in(binding_store_path());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // An output stream does not create folders, so they are made first. The unnamed stream closes
    // at the end of its statement, which puts the text on disk before the service reads it.
    void write_binding(std::string_view text) {
        std::filesystem::create_directories(binding_store_path().parent_path());
        std::ofstream(binding_store_path()) << text;
    }

    testing_support::TempEnv env;
};

TEST_F(DeviceIdentityTest, FirstLoadCreatesTheIdentityAndLaterLoadsKeepIt) {
    auto first = DeviceIdentityService::load_or_create();
    ASSERT_TRUE(first) << first.error().display();
    // The id is 32 hex digits, that is 16 bytes; the public key below is 64 digits for 32 bytes.
    EXPECT_EQ(first->installation_id.size(), 32u);
    EXPECT_TRUE(crypto::hex_decode(first->installation_id));
    EXPECT_EQ(first->device_name, "DESK-7");
    EXPECT_EQ(first->platform, "windows");
    EXPECT_EQ(first->client_app, "zilvo-desktop");
    EXPECT_EQ(first->client_version, "2.5.1");
    EXPECT_EQ(first->fingerprint_version, 2);
    EXPECT_EQ(first->device_public_key.size(), 64u);
    EXPECT_FALSE(first->device_id);
    EXPECT_FALSE(first->has_device_credential);
    // No registry here: the text falls back.
    EXPECT_EQ(first->os_version, "Windows");
    // The whole text is compared, so key order, the two-space indent, the explicit null and the
    // absent final newline are all part of the expected format.
    EXPECT_EQ(binding_text(), "{\n  \"canonicalDeviceId\": null,\n  \"installationId\": \"" +
                                  first->installation_id + "\"\n}");

    // The result has two levels: the outer one tells whether the read worked, the inner one
    // whether a secret exists. Both are checked before the double dereference.
    auto key = secure_storage::get_secret(secure_storage::kDeviceKeyEntry);
    ASSERT_TRUE(key && *key);
    // The stored secret is the raw seed. Deriving the public key from it again proves that the
    // reported key and the fingerprint belong to the key that was saved.
    auto signing = crypto::SigningKey::from_seed(crypto::as_bytes(**key));
    ASSERT_TRUE(signing);
    EXPECT_EQ(crypto::hex_encode(signing->public_key()), first->device_public_key);
    EXPECT_EQ(first->fingerprint_hash,
              fingerprint_hash(first->installation_id, signing->public_key()));

    auto second = DeviceIdentityService::load_or_create();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->legacy_device_id, first->legacy_device_id);
    EXPECT_EQ(second->installation_id, first->installation_id);
    EXPECT_EQ(second->device_public_key, first->device_public_key);
    EXPECT_EQ(second->fingerprint_hash, first->fingerprint_hash);
}

TEST_F(DeviceIdentityTest, FingerprintHashesLabelInstallationIdAndRawKey) {
    crypto::PublicKey key{};
    // The first key byte is zero, so the append below passes an explicit size; treated as a C
    // string, the key would add nothing to the material.
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(i);
    }
    std::string material = "zilvo-device-fp-v2:abc";
    material.append(reinterpret_cast<const char*>(key.data()), key.size());
    EXPECT_EQ(fingerprint_hash("abc", key), "fp_v2:" + crypto::sha256_hex(material));
    // The service checks fingerprints with the same label.
    EXPECT_EQ(kFingerprintLabel, test_service::hosts::kFingerprintLabel);
}

TEST_F(DeviceIdentityTest, InstallationIdOfSpacesIsReplacedAndOneWithSpacesIsKept) {
    // An id of nothing but spaces counts as missing and is replaced, while the device id beside it
    // is kept. The new id must also reach the file, or every load would produce another one.
    write_binding(R"({"canonicalDeviceId":"dev-1","installationId":"   "})");
    auto renewed = DeviceIdentityService::load_or_create();
    ASSERT_TRUE(renewed) << renewed.error().display();
    EXPECT_EQ(renewed->installation_id.size(), 32u);
    EXPECT_EQ(renewed->device_id, "dev-1");
    auto stored = load_store();
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->installation_id, renewed->installation_id);
    EXPECT_EQ((*stored)->canonical_device_id, "dev-1");

    // The store is also accepted as an array in field order: canonicalDeviceId, then
    // installationId. Spaces around a non-blank id are kept, because the id goes into the
    // fingerprint and trimming it would change the hash.
    write_binding(R"([null, " id-with-spaces "])");
    auto spaced = DeviceIdentityService::load_or_create();
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->installation_id, " id-with-spaces ");
    EXPECT_NE(spaced->fingerprint_hash, renewed->fingerprint_hash);
    EXPECT_FALSE(spaced->device_id);
}

TEST_F(DeviceIdentityTest, DamagedBindingFileFailsEveryReaderAndStays) {
    // Four kinds of damage: the required id missing, a number in place of text, a repeated key,
    // and text that is not JSON.
    for (const char* text : {R"({"canonicalDeviceId":null})", R"({"installationId":5})",
                             R"({"installationId":"a","installationId":"b"})", "not json"}) {
        write_binding(text);
        auto loaded = DeviceIdentityService::load_or_create();
        ASSERT_FALSE(loaded) << text;
        EXPECT_TRUE(loaded.error().display().starts_with("device identity JSON failed: "))
            << loaded.error().display();
        // Saving and clearing the binding need the file's present contents, so they fail as
        // loading does. Clearing the credential and signing do not depend on it and still succeed.
        // The final comparison shows that no call replaced the damaged text with a fresh identity.
        EXPECT_FALSE(DeviceIdentityService::save_backend_binding("dev", std::nullopt));
        EXPECT_FALSE(DeviceIdentityService::clear_backend_binding());
        EXPECT_TRUE(DeviceIdentityService::clear_session_credential());
        EXPECT_TRUE(DeviceIdentityService::sign_challenge_payload("x"));
        EXPECT_EQ(binding_text(), text);
    }
    // An unknown key is ignored, and canonicalDeviceId may be absent; only installationId is
    // required.
    write_binding(R"({"installationId":"abc","extra":[1,2]})");
    EXPECT_TRUE(DeviceIdentityService::load_or_create());
}

TEST_F(DeviceIdentityTest, MissingBindingFileGivesANewInstallationId) {
    auto first = DeviceIdentityService::load_or_create();
    ASSERT_TRUE(first);
    // Only the installation id is lost with this file. The key lives in secure storage and stays,
    // yet the fingerprint changes because it hashes both.
    std::filesystem::remove(binding_store_path());
    auto second = DeviceIdentityService::load_or_create();
    ASSERT_TRUE(second);
    EXPECT_NE(second->installation_id, first->installation_id);
    EXPECT_EQ(second->device_public_key, first->device_public_key);
    EXPECT_NE(second->fingerprint_hash, first->fingerprint_hash);
}

TEST_F(DeviceIdentityTest, DeviceKeyOfWrongLengthFailsLoadAndSigning) {
    // One byte below and one above the required 32. A key of the wrong length is reported, not
    // replaced, by both calls that read it.
    for (std::size_t length : {31u, 33u}) {
        ASSERT_TRUE(
            secure_storage::save_secret(secure_storage::kDeviceKeyEntry, std::string(length, 'k')));
        auto loaded = DeviceIdentityService::load_or_create();
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().display(),
                  "device identity failed: stored device key has invalid length");
        auto signed_payload = DeviceIdentityService::sign_challenge_payload("p");
        ASSERT_FALSE(signed_payload);
        EXPECT_EQ(signed_payload.error().display(),
                  "device identity failed: stored device key has invalid length");
        // The binding file was written before the key was looked at.
        EXPECT_TRUE(std::filesystem::exists(binding_store_path()));
    }
}

TEST_F(DeviceIdentityTest, SignsThePayloadBytesExactly) {
    auto identity = DeviceIdentityService::load_or_create();
    ASSERT_TRUE(identity);
    auto key_bytes = crypto::hex_decode(identity->device_public_key);
    ASSERT_TRUE(key_bytes);
    auto key = crypto::public_key_from(*key_bytes);
    ASSERT_TRUE(key);
    // The empty payload must be signable, and the pair differing in one trailing space would
    // expose any trimming before the signature is made.
    for (std::string_view payload :
         {std::string_view(""), std::string_view("challenge"), std::string_view("challenge ")}) {
        auto signature = DeviceIdentityService::sign_challenge_payload(payload);
        ASSERT_TRUE(signature);
        EXPECT_EQ(signature->size(), 128u);
        auto bytes = crypto::hex_decode(*signature);
        ASSERT_TRUE(bytes);
        // Verification uses the public key from the loaded identity, so it also proves that
        // signing and loading use the same key pair.
        EXPECT_TRUE(crypto::verify(*key, payload, *crypto::signature_from(*bytes)));
    }
    EXPECT_NE(*DeviceIdentityService::sign_challenge_payload("challenge"),
              *DeviceIdentityService::sign_challenge_payload("challenge "));
}

TEST_F(DeviceIdentityTest, SigningOnAFreshInstallationCreatesTheKey) {
    // No identity is loaded beforehand: signing has to create and store the 32-byte seed by
    // itself.
    ASSERT_TRUE(DeviceIdentityService::sign_challenge_payload("p"));
    auto key = secure_storage::get_secret(secure_storage::kDeviceKeyEntry);
    ASSERT_TRUE(key && *key);
    EXPECT_EQ((*key)->size(), 32u);
}

TEST_F(DeviceIdentityTest, BindingIsSavedTrimmedAndBlankValuesAreSkipped) {
    // Both values are trimmed before they are stored: "  dev-9  " becomes "dev-9" and " cred-1 "
    // becomes "cred-1".
    ASSERT_TRUE(DeviceIdentityService::save_backend_binding("  dev-9  ", " cred-1 "));
    auto bound = DeviceIdentityService::load_or_create();
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->device_id, "dev-9");
    EXPECT_TRUE(bound->has_device_credential);
    EXPECT_EQ(*SecureStorage::get_device_credential(), "cred-1");

    // An absent device id means "leave it as it is", so the credential can be renewed alone.
    ASSERT_TRUE(DeviceIdentityService::save_backend_binding(std::nullopt, "cred-2"));
    EXPECT_EQ(*SecureStorage::get_device_credential(), "cred-2");
    EXPECT_EQ(DeviceIdentityService::load_or_create()->device_id, "dev-9");

    // Blank text is treated like an absent value and cannot erase what is stored. Removal goes
    // through the clear calls.
    ASSERT_TRUE(DeviceIdentityService::save_backend_binding("  ", "\t"));
    EXPECT_EQ(*SecureStorage::get_device_credential(), "cred-2");
    EXPECT_EQ(DeviceIdentityService::load_or_create()->device_id, "dev-9");

    // Ending the session drops the credential but leaves the device id. Repeating the call with
    // nothing stored is still a success.
    ASSERT_TRUE(DeviceIdentityService::clear_session_credential());
    auto expired = DeviceIdentityService::load_or_create();
    EXPECT_EQ(expired->device_id, "dev-9");
    EXPECT_FALSE(expired->has_device_credential);
    EXPECT_TRUE(DeviceIdentityService::clear_session_credential());
}

TEST_F(DeviceIdentityTest, ClearingTheBindingKeepsInstallationIdAndKey) {
    auto before = DeviceIdentityService::load_or_create();
    ASSERT_TRUE(DeviceIdentityService::save_backend_binding("dev-1", "cred"));
    // Drops the device id and the credential together. The installation id and key must stay, so
    // that a later binding comes from the same installation with the same fingerprint.
    ASSERT_TRUE(DeviceIdentityService::clear_backend_binding());
    auto after = DeviceIdentityService::load_or_create();
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->device_id);
    EXPECT_FALSE(after->has_device_credential);
    EXPECT_EQ(after->installation_id, before->installation_id);
    EXPECT_EQ(after->device_public_key, before->device_public_key);
}

TEST_F(DeviceIdentityTest, ClearingWithoutBindingFileWritesAFreshOne) {
    // With no file to edit, clearing still succeeds and leaves a valid store behind: a new
    // installation id and no device id.
    ASSERT_TRUE(DeviceIdentityService::clear_backend_binding());
    auto stored = load_store();
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->installation_id.size(), 32u);
    EXPECT_FALSE((*stored)->canonical_device_id);
}

TEST_F(DeviceIdentityTest, SecretStoreFailuresCarryItsText) {
    // Moves the storage location so that loading fails. Only the prefix is compared; the rest of
    // the message is left open.
    env.unset("APPDATA");
    env.set("HOME", (env.root() / "home").string());
    auto loaded = DeviceIdentityService::load_or_create();
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().display().starts_with("device identity failed: "))
        << loaded.error().display();
}

TEST(WindowsVersionText, ReadsBuildAndDisplayVersion) {
    const auto reg = [](std::string build, std::string display) {
        std::string out =
            "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\r\n";
        // A decoy placed before the real value. Matching on the start of the name alone would read
        // build 99999 and report Windows 11 in every row.
        out += "    CurrentBuildNumber    REG_SZ    99999\r\n";
        // An empty argument leaves the whole line out, which stands for a value missing from the
        // registry.
        if (!build.empty()) {
            out += "    CurrentBuild    REG_SZ    " + build + "\r\n";
        }
        if (!display.empty()) {
            out += "    DisplayVersion    REG_SZ    " + display + "\r\n";
        }
        out += "    EditionID    REG_SZ    Professional\r\n";
        return out;
    };
    struct Case {
        std::string build, display, expected;
    };
    // Builds from 22000 give Windows 11, while 21999 and 10240 give Windows 10 and 9600 gives no
    // number. The build must parse as a whole and fit 32 bits: "22631a" and 4294967296 (2 to the
    // power 32) are dropped, though the display version is still appended. A leading plus is
    // accepted, but not a plus alone.
    const Case cases[] = {
        {"22631", "23H2", "Windows 11 23H2"},
        {"19045", "", "Windows 10"},
        {"9600", "", "Windows"},
        {"21999", "", "Windows 10"},
        {"22000", "", "Windows 11"},
        {"10240", "", "Windows 10"},
        {"+22000", "", "Windows 11"},
        {"22631a", "24H2", "Windows 24H2"},
        {"4294967296", "24H2", "Windows 24H2"},
        {"+", "", "Windows"},
        {"", "", "Windows"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(windows_version_text(reg(c.build, c.display)), c.expected) << c.build;
    }
    // Invalid UTF-8 elsewhere in the output does not matter.
    EXPECT_EQ(windows_version_text("\xff\n    CurrentBuild    REG_SZ    22000\n"), "Windows 11");
}

TEST(WindowsVersionText, IsDetectedOnceAndFallsBackWhenTheToolFails) {
    // Shared by both queries below, so it stands at 1 after the failing cache and 2 after the
    // working one.
    int runs = 0;
    OsVersionCache failing;
    const VersionQuery broken = [&]() -> std::expected<std::string, std::string> {
        ++runs;
        return std::unexpected(std::string("cannot start"));
    };
    // The fallback is cached as well: a failed query is not tried again on the second call.
    EXPECT_EQ(failing.get(broken), "Windows");
    EXPECT_EQ(failing.get(broken), "Windows");
    EXPECT_EQ(runs, 1);

    OsVersionCache working;
    std::string build = "22631";
    const VersionQuery reg = [&]() -> std::expected<std::string, std::string> {
        ++runs;
        return "CurrentBuild    REG_SZ    " + build + "\n";
    };
    EXPECT_EQ(working.get(reg), "Windows 11");
    // The query captures build by reference, so running it again would now give Windows 10. The
    // unchanged answer shows that the first result was kept.
    build = "19045";
    EXPECT_EQ(working.get(reg), "Windows 11");
    EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace zilvo::device_identity_service
