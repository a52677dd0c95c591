#pragma once

// Releases on the substitute service: a release-signing key pair made at run time, signed
// manifest entries, and the installer served for download.
//
//   ReleaseSigner signer;                                  // fresh key "zilvo-release-2026"
//   ScopedTrustedReleaseKeys trust(signer.trusted_keys()); // the client trusts it
//   Release release;                                       // 2.6.0, installer bytes, ...
//   publish(service, signer, release);                     // manifest + GET /desktop/<file>
//
// The signer writes the seven-line message itself, so a client that builds it differently
// fails to verify. Tests change the manifest or the signed values to make refusals.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "service_hosts.hpp"
#include "support/crypto.hpp"
#include "test_service.hpp"

namespace zilvo::test_service {

inline constexpr std::string_view kReleaseKeyId = "zilvo-release-2026";
// First line of the signed message, as agreed with the client.
inline constexpr std::string_view kReleaseMessageHeader = "zilvo-desktop-release:";

struct Release {
    std::string version = "2.6.0";
    std::string installer = std::string("MZ\x90\0stand-in installer", 22);
    bool mandatory = false;
    std::string file_name() const { return "ZILVO-VPN-" + version + "-x64.exe"; }
    std::string download_url() const { return std::string(hosts::kDownloadBase) + file_name(); }
    std::string path() const { return "/desktop/" + file_name(); }
};

// What a signature covers; each may differ from the manifest to make a bad entry.
struct SignedFields {
    std::string key_id{kReleaseKeyId};
    std::string platform = "windows";
    std::string version;
    std::string file_name;
    std::string sha256;
    bool mandatory = false;
};

class ReleaseSigner {
  public:
    explicit ReleaseSigner(std::string key_id = std::string(kReleaseKeyId))
        : key_id_(std::move(key_id)), key_(*crypto::SigningKey::generate()) {}

    const std::string& key_id() const { return key_id_; }
    const crypto::SigningKey& key() const { return key_; }
    // "keyId:base64" of this signer's public key.
    std::string trusted_keys() const {
        return key_id_ + ":" + crypto::base64_encode(key_.public_key());
    }

    static std::string message(const SignedFields& fields) {
        std::string text;
        for (std::string_view line :
             {kReleaseMessageHeader, std::string_view(fields.key_id),
              std::string_view(fields.platform), std::string_view(fields.version),
              std::string_view(fields.file_name), std::string_view(fields.sha256),
              std::string_view(fields.mandatory ? "1" : "0")}) {
            text.append(line);
            text.push_back('\n');
        }
        return text;
    }
    crypto::Signature sign(const SignedFields& fields) const { return key_.sign(message(fields)); }

    SignedFields fields_of(const Release& release) const {
        return {key_id_,
                "windows",
                release.version,
                release.file_name(),
                crypto::sha256_hex(release.installer),
                release.mandatory};
    }

    // The manifest of `release`, its entry signed over exactly what it announces.
    nlohmann::ordered_json manifest(const Release& release) const {
        const SignedFields fields = fields_of(release);
        return {
            {"latestVersion", release.version},
            {"changelog", "Что нового"},
            {"artifact",
             {{"fileName", fields.file_name},
              {"downloadUrl", release.download_url()},
              {"sha256", fields.sha256},
              {"releaseSignature",
               {{"keyId", key_id_},
                {"signature", crypto::base64_encode(sign(fields))},
                {"mandatory", release.mandatory}}}}},
        };
    }

  private:
    std::string key_id_;
    crypto::SigningKey key_;
};

inline void serve_installer(TestService& service, const Release& release) {
    service.set_answer("GET", release.path(),
                       Answer::text(200, release.installer, "application/octet-stream"));
}

// Serves the manifest (as given) and the release's installer.
inline void publish(TestService& service, const nlohmann::ordered_json& manifest,
                    const Release& release) {
    service.set_update_manifest(manifest.dump());
    serve_installer(service, release);
}

inline void publish(TestService& service, const ReleaseSigner& signer, const Release& release) {
    publish(service, signer.manifest(release), release);
}

}  // namespace zilvo::test_service
