// The release manifest as the update check reads it. A trusted key of this target's own is in
// force, so the checks after the signature are reached: an announced installer is accepted only
// with a valid signature over exactly its fields, and a correctly signed copy of any entry is
// accepted exactly when its version, file name, address and digest pass on their own.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "support/crypto.hpp"
#include "support/json.hpp"
#include "update/update_manifest.hpp"
#include "update/update_testing.hpp"

namespace {

namespace update = zilvo::update_service;
namespace crypto = zilvo::crypto;

constexpr std::string_view kKeyId = "fuzz-release";
constexpr std::string_view kCurrentVersion = "2.5.1";

const crypto::SigningKey& signing_key() {
    static const crypto::SigningKey key = [] {
        crypto::Seed seed{};
        for (std::size_t i = 0; i < seed.size(); ++i) {
            seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
        }
        return *crypto::SigningKey::from_seed(seed);
    }();
    return key;
}

std::string signature_for(const update::UpdateArtifact& artifact, std::string_view version,
                          std::string_view key_id, bool mandatory) {
    const std::string message = update::signed_release_message(
        key_id, update::kPlatform, version, artifact.file_name, artifact.sha256, mandatory);
    return crypto::base64_encode(signing_key().sign(message));
}

bool is_lower_hex_digest(std::string_view text) {
    if (text.size() != 64) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Everything a signature does not decide.
bool fields_pass(const update::UpdateArtifact& artifact, std::string_view version) {
    const auto name = update::expected_file_name(version);
    return name && artifact.file_name == *name &&
           update::validate_artifact_url(artifact.download_url, artifact.file_name) &&
           is_lower_hex_digest(artifact.sha256);
}

void check_artifact(const update::UpdateArtifact& artifact, const std::string& release) {
    const auto verified = artifact.verify(release);
    if (verified) {
        // Only a signature made with the key over these very fields gets here.
        ZILVO_FUZZ_CHECK(fields_pass(artifact, release), artifact.download_url);
        const auto& signature = *artifact.release_signature;
        ZILVO_FUZZ_CHECK(signature.key_id == kKeyId, signature.key_id);
        ZILVO_FUZZ_CHECK(*verified == signature, signature.key_id);
        const auto given = crypto::base64_decode(signature.signature);
        const auto made =
            crypto::base64_decode(signature_for(artifact, release, kKeyId, signature.mandatory));
        ZILVO_FUZZ_CHECK(given && made && *given == *made, signature.signature);
        const auto address =
            update::validate_artifact_url(artifact.download_url, artifact.file_name);
        ZILVO_FUZZ_CHECK(address->href().starts_with("https://") &&
                             address->href().ends_with("/desktop/" + artifact.file_name),
                         address->href());
    } else {
        ZILVO_FUZZ_CHECK(verified.error().kind == update::UpdateServiceError::Kind::IntegrityFailed,
                         verified.error().display());
    }

    // A correctly signed copy. Signing is the costly part, so only for a release version.
    if (!zilvo::update_service::is_release_version(release)) {
        return;
    }
    update::UpdateArtifact signed_copy = artifact;
    const bool mandatory = artifact.release_signature && artifact.release_signature->mandatory;
    signed_copy.release_signature = update::ReleaseSignature{
        std::string(kKeyId), signature_for(artifact, release, kKeyId, mandatory), mandatory};
    const auto accepted = signed_copy.verify(release);
    ZILVO_FUZZ_CHECK(accepted.has_value() == fields_pass(artifact, release),
                     artifact.file_name + " " + artifact.download_url + " " + artifact.sha256);
    if (accepted) {
        ZILVO_FUZZ_CHECK(accepted->mandatory == mandatory, release);
        // The signature covers the mandatory flag too.
        signed_copy.release_signature->mandatory = !mandatory;
        ZILVO_FUZZ_CHECK(!signed_copy.verify(release), release);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const update::ScopedTrustedReleaseKeys trusted(
        std::string(kKeyId) + ":" + crypto::base64_encode(signing_key().public_key()));

    auto manifest = zilvo::json::read<update::UpdateManifest>(zilvo::fuzz::as_text(data, size));
    if (!manifest) {
        return 0;
    }
    const auto& release = manifest->latest_version ? manifest->latest_version : manifest->version;
    if (!release) {
        return 0;
    }
    const bool valid = update::is_release_version(*release);
    ZILVO_FUZZ_CHECK(update::expected_file_name(*release).has_value() == valid, *release);
    ZILVO_FUZZ_CHECK(!update::version_is_newer(*release, *release), *release);
    ZILVO_FUZZ_CHECK(!(update::version_is_newer(*release, kCurrentVersion) &&
                       update::version_is_newer(kCurrentVersion, *release)),
                     *release);
    if (manifest->artifact) {
        check_artifact(*manifest->artifact, *release);
    }
    return 0;
}
