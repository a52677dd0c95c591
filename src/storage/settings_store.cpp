/*
 * Loads and saves the settings record as JSON while keeping the session token out of that file. On
 * load, a file that parses replaces the built-in defaults, a token found in it is discarded, and
 * the token is filled in from the secret store instead. Loading can itself call save, which
 * rewrites a file that held a token or an address that was not in normal form.
 */
#include "storage/settings_store.hpp"

#include <mutex>

#include "storage/data_dir.hpp"
#include "storage/secure_storage.hpp"

namespace zilvo::settings_store {
namespace {

std::mutex& save_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

std::string SettingsStoreError::message() const {
    return (kind == Kind::Io ? "settings io error: " : "settings json error: ") + detail;
}

std::filesystem::path settings_path() {
    return data_dir::with_fallbacks() / kSettingsFileName;
}

std::string settings_reply(const DesktopSettings& settings) {
    return json::write(settings);
}

DesktopSettings SettingsStore::load_or_default() {
    DesktopSettings settings;
    if (auto text = data_dir::read_own_file(settings_path(), kSettingsFileLimit)) {
        if (auto parsed = json::read<DesktopSettings>(*text)) {
            settings = std::move(*parsed);
        }
    }
    // Noted before the reset below, because a token in the file calls for a rewrite even when the
    // address is unchanged.
    const bool had_file_token = settings.profile_token.has_value();

    settings.profile_token.reset();
    // A failed lookup and an empty result both leave the token unset; the other settings still
    // load.
    if (auto stored = secure_storage::SecureStorage::get_session_credential(); stored && *stored) {
        settings.profile_token = std::move(**stored);
    }
    (void)secure_storage::SecureStorage::delete_profile_token();

    std::string base = backend_endpoint::normalize_backend_base_url(settings.backend_base_url);
    if (had_file_token || base != settings.backend_base_url) {
        settings.backend_base_url = std::move(base);
        (void)save(settings);
    }
    return settings;
}

std::expected<void, SettingsStoreError> SettingsStore::save(const DesktopSettings& settings) {
    const auto path = settings_path();
    if (auto error = data_dir::create_private_folders(path.parent_path())) {
        return std::unexpected(SettingsStoreError{SettingsStoreError::Kind::Io, error.message()});
    }
    const std::string text = json::write(settings, json::Style::Indented);
    if (text.size() > kSettingsFileLimit) {
        // The next start would refuse it and fall back to the defaults: keep the last file.
        return std::unexpected(
            SettingsStoreError{SettingsStoreError::Kind::Io,
                               std::make_error_code(std::errc::file_too_large).message()});
    }
    // Held only for the write: of two saves at once, the one that gets the lock last decides the
    // content.
    std::lock_guard lock(save_mutex());
    if (auto error = secure_storage::write_private_file_atomic(path, text)) {
        return std::unexpected(SettingsStoreError{SettingsStoreError::Kind::Io, error.message()});
    }
    return {};
}

}  // namespace zilvo::settings_store
