/*
 * Keeps the identity that this installation shows to the backend. The installation id and the
 * backend's device id live in a JSON file, the signing key and the device credential in secret
 * storage. load_or_create fills in what is missing and returns a snapshot, registration stores its
 * result through save_backend_binding, and the clear methods undo that in part or in full. The
 * DeviceIdentityService methods take one process-wide lock; the free functions that load and save
 * take none themselves. The mutex is not recursive, so one service method must not call another.
 */
#include "service/device_identity_service.hpp"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <vector>

#include "model/app_version.hpp"
#include "storage/data_dir.hpp"
#include "storage/device_id.hpp"
#include "storage/secure_storage.hpp"
#include "support/text.hpp"

namespace zilvo::device_identity_service {

std::string DeviceIdentityError::display() const {
    switch (kind) {
        case Kind::Io:
            return "device identity IO failed: " + detail;
        case Kind::Json:
            return "device identity JSON failed: " + detail;
        case Kind::Message:
            break;
    }
    return "device identity failed: " + detail;
}

namespace {

using secure_storage::SecureStorage;
using secure_storage::SecureStorageError;

DeviceIdentityError storage_error(const SecureStorageError& error) {
    return DeviceIdentityError::message(error.message());
}

// The process-wide identity lock. A holder that leaves by an exception poisons it: what it was
// writing may be half done, so every later operation refuses to run.
std::mutex identity_write;
// Nothing sets this back to false, so a poisoned identity stays unavailable until the process
// ends.
std::atomic<bool> identity_poisoned{false};

// Holds the identity lock for a scope and notices when that scope is left by an exception. A
// normal return, also one with an error value, does not poison.
class IdentityGuard {
  public:
    // The count is kept because a guard may be created while another exception is already
    // unwinding. With 1 at the start and 1 at the end nothing new was thrown; 2 at the end means
    // this scope failed.
    IdentityGuard() : lock_(identity_write), exceptions_(std::uncaught_exceptions()) {}
    IdentityGuard(IdentityGuard&& other) noexcept = default;
    ~IdentityGuard() {
        // A moved-from guard no longer owns the lock and must not judge the scope. The flag is set
        // before lock_ is destroyed, so the next holder already sees it.
        if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) {
            identity_poisoned.store(true);
        }
    }

  private:
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
};

// The flag is read after the lock is taken, so a thread that waited behind a failing holder is
// refused too. On refusal the local guard releases the mutex.
std::expected<IdentityGuard, DeviceIdentityError> identity_guard() {
    IdentityGuard guard;
    if (identity_poisoned.load()) {
        return std::unexpected(DeviceIdentityError::message("device identity lock unavailable"));
    }
    return guard;
}

// 16 random bytes become 32 hexadecimal characters.
std::expected<std::string, DeviceIdentityError> new_installation_id() {
    auto bytes = crypto::random_bytes(16);
    if (!bytes) {
        return std::unexpected(DeviceIdentityError::message(bytes.error().display()));
    }
    return crypto::hex_encode(*bytes);
}

// Gives the stored binding, or a fresh one that exists only in memory: the caller must save it, or
// its installation id is lost.
std::expected<DeviceBindingStore, DeviceIdentityError> load_store_or_new() {
    auto store = load_store();
    if (!store) {
        return std::unexpected(store.error());
    }
    if (*store) {
        return std::move(**store);
    }
    auto id = new_installation_id();
    if (!id) {
        return std::unexpected(id.error());
    }
    return DeviceBindingStore{std::nullopt, std::move(*id)};
}

// A binding is a few short texts.
constexpr std::size_t kBindingFileLimit = 64 * 1024;

// The cache is built on first use and shared by all later snapshots in the process.
OsVersionCache& process_os_version() {
    static OsVersionCache cache;
    return cache;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::filesystem::path binding_store_path() {
    return data_dir::with_fallbacks() / kBindingFileName;
}

// Has three results: a binding, an empty optional when there is nothing to read, and an error when
// the text does not parse. The last is kept apart so that callers do not replace an existing
// binding with a new installation id.
std::expected<std::optional<DeviceBindingStore>, DeviceIdentityError> load_store() {
    // Nothing readable there (a folder, a pipe, a link) is set aside and counts as no binding:
    // the next save can then take the name.
    auto text = data_dir::read_own_file(binding_store_path(), kBindingFileLimit);
    if (!text) {
        return std::optional<DeviceBindingStore>();
    }
    auto store = json::read<DeviceBindingStore>(*text);
    if (!store) {
        return std::unexpected(DeviceIdentityError::json(store.error().detail()));
    }
    return std::optional<DeviceBindingStore>(std::move(*store));
}

std::expected<void, DeviceIdentityError> save_store(const DeviceBindingStore& store) {
    const std::filesystem::path path = binding_store_path();
    // Both calls here return an error that tests true on failure, so the bodies of the ifs are the
    // failure paths. The folder has to exist before the file can be written.
    if (auto error = data_dir::create_private_folders(path.parent_path())) {
        return std::unexpected(DeviceIdentityError::io(error));
    }
    const std::string bytes = json::write(store, json::Style::Indented);
    if (auto error = secure_storage::write_private_file_atomic(path, bytes)) {
        return std::unexpected(DeviceIdentityError::io(error));
    }
    return {};
}

// Makes a new key only when the storage answers that there is none. A storage error is returned as
// it is, because a new key would change the fingerprint and no longer match the public key the
// service was given.
std::expected<crypto::SigningKey, DeviceIdentityError> load_or_create_signing_key() {
    auto stored = secure_storage::get_secret(secure_storage::kDeviceKeyEntry);
    if (!stored) {
        return std::unexpected(storage_error(stored.error()));
    }
    if (!*stored) {
        auto key = crypto::SigningKey::generate();
        if (!key) {
            return std::unexpected(DeviceIdentityError::message(key.error().display()));
        }
        // The seed is enough to rebuild the key later through from_seed. It is saved before the
        // key is returned, so a key that could not be stored is never used.
        const std::string seed(reinterpret_cast<const char*>(key->seed().data()),
                               key->seed().size());
        if (auto saved = secure_storage::save_secret(secure_storage::kDeviceKeyEntry, seed);
            !saved) {
            return std::unexpected(storage_error(saved.error()));
        }
        return std::move(*key);
    }
    // A seed of the wrong length is an error and stays in place; it is not replaced by a new key.
    if ((*stored)->size() != crypto::kSeedSize) {
        return std::unexpected(
            DeviceIdentityError::message("stored device key has invalid length"));
    }
    auto key = crypto::SigningKey::from_seed(crypto::as_bytes(**stored));
    if (!key) {
        return std::unexpected(DeviceIdentityError::message(key.error().display()));
    }
    return std::move(*key);
}

// Hashes the label, the installation id and the raw key bytes, joined in that order, and puts the
// version in front: "fp_v", the version, a colon and 64 hexadecimal characters. Changing the order
// or the form of any part changes the fingerprint of every existing device.
std::string fingerprint_hash(std::string_view installation_id, const crypto::PublicKey& key) {
    std::string material;
    material.reserve(kFingerprintLabel.size() + installation_id.size() + key.size());
    material.append(kFingerprintLabel);
    material.append(installation_id);
    material.append(reinterpret_cast<const char*>(key.data()), key.size());
    return fmt::format("fp_v{}:{}", kFingerprintVersion, crypto::sha256_hex(material));
}

// ---------------------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------------------

std::expected<DeviceIdentitySnapshot, DeviceIdentityError> DeviceIdentityService::load_or_create() {
    // Held until the snapshot is complete, so no other service method can change the file or the
    // secrets between the reads.
    auto guard = identity_guard();
    if (!guard) {
        return std::unexpected(guard.error());
    }
    auto local = device_id::load_or_create_legacy_id();
    if (!local) {
        return std::unexpected(
            DeviceIdentityError::message("legacy device id failed: " + local.error().message()));
    }
    auto loaded = load_store();
    if (!loaded) {
        return std::unexpected(loaded.error());
    }
    DeviceBindingStore store;
    if (*loaded) {
        store = std::move(**loaded);
    } else {
        // Written before the key is loaded: a key failure below keeps the new installation id.
        auto id = new_installation_id();
        if (!id) {
            return std::unexpected(id.error());
        }
        store = DeviceBindingStore{std::nullopt, std::move(*id)};
        if (auto saved = save_store(store); !saved) {
            return std::unexpected(saved.error());
        }
    }
    auto key = load_or_create_signing_key();
    if (!key) {
        return std::unexpected(key.error());
    }
    // Concerns a loaded file whose id is blank, as a new id never is. The repair must come before
    // the fingerprint, which covers the id, and it keeps the device id already stored.
    if (text::trim(store.installation_id).empty()) {
        auto id = new_installation_id();
        if (!id) {
            return std::unexpected(id.error());
        }
        store.installation_id = std::move(*id);
        if (auto saved = save_store(store); !saved) {
            return std::unexpected(saved.error());
        }
    }
    DeviceIdentitySnapshot snapshot;
    // Has to be computed while the store still holds the installation id, which is moved out
    // further down.
    snapshot.fingerprint_hash = fingerprint_hash(store.installation_id, key->public_key());
    snapshot.os_version = process_os_version().get(&query_windows_version);
    snapshot.device_public_key = crypto::hex_encode(key->public_key());
    auto credential = SecureStorage::get_device_credential();
    if (!credential) {
        return std::unexpected(storage_error(credential.error()));
    }
    // The snapshot records only that a credential exists, not its text.
    snapshot.has_device_credential = credential->has_value();
    snapshot.legacy_device_id = std::move(local->legacy_device_id);
    snapshot.device_name = std::move(local->device_name);
    snapshot.platform = std::move(local->platform);
    snapshot.installation_id = std::move(store.installation_id);
    // Empty until a registration has stored an id; the request body then carries null.
    snapshot.device_id = std::move(store.canonical_device_id);
    snapshot.client_app = std::string(kClientApp);
    snapshot.client_version = std::string(app_version());
    snapshot.fingerprint_version = kFingerprintVersion;
    return snapshot;
}

// Stores whichever of the two values is given. A missing or blank one leaves the stored value
// alone; it does not erase it. The writes are separate, id first, so a failure to save the
// credential leaves the new id in place.
std::expected<void, DeviceIdentityError> DeviceIdentityService::save_backend_binding(
    std::optional<std::string_view> device_id, std::optional<std::string_view> credential) {
    auto guard = identity_guard();
    if (!guard) {
        return std::unexpected(guard.error());
    }
    if (device_id && !text::trim(*device_id).empty()) {
        auto store = load_store_or_new();
        if (!store) {
            return std::unexpected(store.error());
        }
        // Stored trimmed, so " dev-1 " becomes "dev-1". The installation id in the same file is
        // written back unchanged.
        store->canonical_device_id = std::string(text::trim(*device_id));
        if (auto saved = save_store(*store); !saved) {
            return std::unexpected(saved.error());
        }
    }
    if (credential && !text::trim(*credential).empty()) {
        if (auto saved = SecureStorage::save_device_credential(text::trim(*credential)); !saved) {
            return std::unexpected(storage_error(saved.error()));
        }
    }
    return {};
}

// Deletes the credential and keeps the device id. The next snapshot then has no credential, so
// ensure_device_registered skips the lease check and registers again under the known id.
std::expected<void, DeviceIdentityError> DeviceIdentityService::clear_session_credential() {
    auto guard = identity_guard();
    if (!guard) {
        return std::unexpected(guard.error());
    }
    if (auto deleted = SecureStorage::delete_device_credential(); !deleted) {
        return std::unexpected(storage_error(deleted.error()));
    }
    return {};
}

// Forgets both the device id and the credential, but keeps the installation id and the signing
// key, so the fingerprint stays the same for a later registration. With no binding file yet, it
// writes one with a new installation id.
std::expected<void, DeviceIdentityError> DeviceIdentityService::clear_backend_binding() {
    auto guard = identity_guard();
    if (!guard) {
        return std::unexpected(guard.error());
    }
    auto store = load_store_or_new();
    if (!store) {
        return std::unexpected(store.error());
    }
    store->canonical_device_id.reset();
    if (auto saved = save_store(*store); !saved) {
        return std::unexpected(saved.error());
    }
    // Comes after the id is cleared: if this delete fails, the credential that remains has no id
    // beside it, and ensure_device_registered will register instead of checking the lease.
    if (auto deleted = SecureStorage::delete_device_credential(); !deleted) {
        return std::unexpected(storage_error(deleted.error()));
    }
    return {};
}

// Signs the payload's bytes exactly as received, without trimming or parsing, and returns the
// signature as hexadecimal text.
std::expected<std::string, DeviceIdentityError> DeviceIdentityService::sign_challenge_payload(
    std::string_view payload) {
    auto guard = identity_guard();
    if (!guard) {
        return std::unexpected(guard.error());
    }
    auto key = load_or_create_signing_key();
    if (!key) {
        return std::unexpected(key.error());
    }
    return crypto::hex_encode(key->sign(payload));
}

}  // namespace zilvo::device_identity_service
