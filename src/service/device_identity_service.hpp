#pragma once

// Everything by which the service recognises this computer: the legacy device id and device name,
// a random installation id, an Ed25519 device key, the fingerprint derived from both, the
// Windows version text, and the binding to the service (its device id in
// "device-binding-v2.json", the device credential in the secret store).
//
// Nothing but the Windows version text is kept in memory: every operation reads the binding file
// and the secret entries afresh, creates what is missing, and returns. All operations run under
// one process-wide lock (not reentrant: no operation calls another).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>

#include "platform/windows_version.hpp"
#include "support/crypto.hpp"
#include "support/json.hpp"

namespace zilvo::device_identity_service {

inline constexpr std::string_view kBindingFileName = "device-binding-v2.json";
// Hashed ahead of the installation id and the public key; names fingerprint scheme 2.
inline constexpr std::string_view kFingerprintLabel = "zilvo-device-fp-v2:";
inline constexpr std::uint8_t kFingerprintVersion = 2;
inline constexpr std::string_view kClientApp = "zilvo-desktop";

struct DeviceIdentityError {
    enum class Kind { Io, Json, Message };
    Kind kind = Kind::Message;
    std::string detail;

    static DeviceIdentityError io(const std::error_code& error) {
        return {Kind::Io, error.message()};
    }
    static DeviceIdentityError json(std::string text) { return {Kind::Json, std::move(text)}; }
    static DeviceIdentityError message(std::string text) {
        return {Kind::Message, std::move(text)};
    }

    // "device identity IO failed: ...", "device identity JSON failed: ...",
    // "device identity failed: ...".
    std::string display() const;
};

struct DeviceIdentitySnapshot {
    std::string legacy_device_id;
    std::string installation_id;
    std::string device_name;
    std::string platform;
    std::string os_version;
    std::string client_app;
    std::string client_version;
    std::string fingerprint_hash;   // "fp_v2:" and 64 hex digits
    std::string device_public_key;  // 64 hex digits
    std::optional<std::string> device_id;
    bool has_device_credential = false;
    std::uint8_t fingerprint_version = kFingerprintVersion;
};

// The binding file: the service's id of this device and the installation id.
struct DeviceBindingStore {
    std::optional<std::string> canonical_device_id;
    std::string installation_id;

    static constexpr auto json_fields = std::tuple{
        json::field("canonicalDeviceId", &DeviceBindingStore::canonical_device_id),
        json::field("installationId", &DeviceBindingStore::installation_id, json::required),
    };
    static constexpr json::ArrayForm json_array_form{2, 2};

    bool operator==(const DeviceBindingStore&) const = default;
};

struct DeviceIdentityService {
    static std::expected<DeviceIdentitySnapshot, DeviceIdentityError> load_or_create();
    // A device id or credential that is absent or blank after trimming is skipped.
    static std::expected<void, DeviceIdentityError> save_backend_binding(
        std::optional<std::string_view> device_id, std::optional<std::string_view> credential);
    // Deletes the device credential only.
    static std::expected<void, DeviceIdentityError> clear_session_credential();
    // Forgets the service's device id and deletes the credential; the installation id and the
    // device key stay.
    static std::expected<void, DeviceIdentityError> clear_backend_binding();
    // 128 lowercase hex digits: the Ed25519 signature of the payload's bytes as given.
    static std::expected<std::string, DeviceIdentityError> sign_challenge_payload(
        std::string_view payload);
};

// Internal steps, exposed for tests. Callers hold the identity lock.
std::filesystem::path binding_store_path();
std::expected<std::optional<DeviceBindingStore>, DeviceIdentityError> load_store();
std::expected<void, DeviceIdentityError> save_store(const DeviceBindingStore& store);
std::expected<crypto::SigningKey, DeviceIdentityError> load_or_create_signing_key();
std::string fingerprint_hash(std::string_view installation_id, const crypto::PublicKey& key);

}  // namespace zilvo::device_identity_service
