#pragma once

// The release manifest's records and the checks that decide whether an announced installer may
// be downloaded and started: the release version form, the installer's file name, its download
// address, the Ed25519 release signature made with a trusted key, and the digest of its bytes.
// Every check here fails with the one integrity error, whatever was wrong. All are pure.
//
// The trusted release keys are a build input (ZILVO_TRUSTED_RELEASE_KEYS); a build without one
// trusts no key, so every update fails its integrity check.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/json.hpp"
#include "support/url.hpp"

namespace zilvo::update_service {

inline constexpr std::string_view kPlatform = "windows";
inline constexpr std::string_view kDownloadPathPrefix = "/desktop/";
// The web domain, its www host and the application host (where the manifest lives).
inline constexpr std::array<std::string_view, 3> kDownloadHosts = {
    "zilvo.example", "www.zilvo.example", "app.zilvo.example"};
// First line of every signed release message; agreed with the release signer.
inline constexpr std::string_view kSignedMessageHeader = "zilvo-desktop-release:";
static_assert(kSignedMessageHeader.size() == 22);

inline constexpr std::string_view kIntegrityText =
    "подпись обновления или контрольная сумма не подтверждена";

struct UpdateServiceError {
    enum class Kind { InvalidManifestUrl, IntegrityFailed, MissingVersion, Request, Install };
    Kind kind = Kind::IntegrityFailed;
    std::string detail;

    static UpdateServiceError invalid_manifest_url(std::string text) {
        return {Kind::InvalidManifestUrl, std::move(text)};
    }
    static UpdateServiceError integrity_failed() { return {Kind::IntegrityFailed, {}}; }
    static UpdateServiceError missing_version() { return {Kind::MissingVersion, {}}; }
    static UpdateServiceError request(std::string text) { return {Kind::Request, std::move(text)}; }
    static UpdateServiceError install(std::string text) { return {Kind::Install, std::move(text)}; }

    std::string display() const;
};

struct ReleaseSignature {
    std::string key_id;
    std::string signature;  // standard Base64 of 64 bytes
    bool mandatory = false;

    static constexpr auto json_fields = std::tuple{
        json::field("keyId", &ReleaseSignature::key_id, json::required),
        json::field("signature", &ReleaseSignature::signature, json::required),
        json::field("mandatory", &ReleaseSignature::mandatory, json::required),
    };
    static constexpr json::ArrayForm json_array_form{3, 3};

    bool operator==(const ReleaseSignature&) const = default;
};

struct UpdateArtifact {
    std::string file_name;
    std::string download_url;
    std::string sha256;
    std::optional<ReleaseSignature> release_signature;

    static constexpr auto json_fields = std::tuple{
        json::field("fileName", &UpdateArtifact::file_name, json::required),
        json::field("downloadUrl", &UpdateArtifact::download_url, json::required),
        json::field("sha256", &UpdateArtifact::sha256, json::required),
        json::field("releaseSignature", &UpdateArtifact::release_signature),
    };
    static constexpr json::ArrayForm json_array_form{3, 4};

    // The entry as announced for `release_version`, checked against the trusted keys in force;
    // returns a copy of its signature record.
    std::expected<ReleaseSignature, UpdateServiceError> verify(
        std::string_view release_version) const;
};

struct UpdateManifest {
    std::optional<std::string> version;
    std::optional<std::string> latest_version;
    std::optional<std::string> changelog;
    std::optional<std::vector<std::string>> notes;
    std::optional<UpdateArtifact> artifact;

    static constexpr auto json_fields = std::tuple{
        json::field("version", &UpdateManifest::version),
        json::field("latestVersion", &UpdateManifest::latest_version),
        json::field("changelog", &UpdateManifest::changelog),
        json::field("notes", &UpdateManifest::notes),
        json::field("artifact", &UpdateManifest::artifact),
    };
    static constexpr json::ArrayForm json_array_form{0, 5};
};

// Three dot-separated decimal parts, each 0 or without a leading zero, each at most 2^32 - 1.
bool is_release_version(std::string_view version);
// "ZILVO-VPN-<version>-x64.exe".
std::expected<std::string, UpdateServiceError> expected_file_name(std::string_view version);
// An https address on one of the download hosts, default port, no user information, the path
// "/desktop/<file name>", no query and no fragment (not even empty ones).
std::expected<url::Url, UpdateServiceError> validate_artifact_url(std::string_view url_text,
                                                                  std::string_view file_name);
// Seven lines, each ended by a line feed: header, key id, platform, version, file name, digest,
// "1" or "0".
std::string signed_release_message(std::string_view key_id, std::string_view platform,
                                   std::string_view version, std::string_view file_name,
                                   std::string_view digest, bool mandatory);
// `trusted_keys` is the "keyId:base64,keyId:base64" list; the first entry with the record's key
// id decides.
std::expected<void, UpdateServiceError> verify_signature(
    std::string_view trusted_keys, std::string_view platform, std::string_view version,
    std::string_view file_name, std::string_view digest, const ReleaseSignature& signature);
std::expected<void, UpdateServiceError> verify_artifact_bytes(std::span<const std::uint8_t> bytes,
                                                              std::string_view expected_digest);
std::expected<void, UpdateServiceError> verify_artifact_bytes(std::string_view bytes,
                                                              std::string_view expected_digest);

// Numbers of both texts compared position by position (missing ones count as 0).
bool version_is_newer(std::string_view candidate, std::string_view current);

// The trusted key list in force: the built-in one, unless a test put its own in place.
std::string trusted_release_keys();

}  // namespace zilvo::update_service
