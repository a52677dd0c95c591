/*
 * Keeps a single profile on disk and returns it only to the token it was saved with. Saving writes
 * the token's fingerprint beside the profile, and loading recomputes the fingerprint and compares
 * the two, so the token itself is not added to the envelope. A new save replaces whatever profile
 * was there, also one of another token. Loading turns every failure it detects into an absent
 * profile, whereas saving and clearing return an error with its kind.
 */
#include "storage/profile_cache.hpp"

#include "storage/data_dir.hpp"
#include "storage/secure_storage.hpp"
#include "support/crypto.hpp"
#include "support/text.hpp"

namespace zilvo::profile_cache {
namespace {

// A profile with many servers and transports stays well below this.
constexpr std::size_t kProfileCacheLimit = 4 * 1024 * 1024;

}  // namespace

std::string ProfileCacheError::message() const {
    switch (kind) {
        case Kind::Io:
            return "profile cache io error: " + detail;
        case Kind::Json:
            return "profile cache json error: " + detail;
        case Kind::TokenMissing:
            return "profile cache token is missing";
    }
    return detail;
}

std::optional<std::string> token_fingerprint(std::string_view token) {
    std::string_view trimmed = text::trim(token);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    // The trimmed text is hashed, so " abc " and "abc" open the same cache.
    return crypto::sha256_hex(trimmed);
}

std::filesystem::path profile_cache_path() {
    return data_dir::with_fallbacks() / kProfileCacheFileName;
}

std::optional<profile_service::ProfileV2> ProfileCache::load_for_token(std::string_view token) {
    auto fingerprint = token_fingerprint(token);
    if (!fingerprint) {
        return std::nullopt;
    }
    auto text = data_dir::read_own_file(profile_cache_path(), kProfileCacheLimit);
    if (!text) {
        return std::nullopt;
    }
    auto envelope = json::read<ProfileCacheEnvelope>(*text);
    // A file of another token is left in place; it stays until the next save or clear.
    if (!envelope || envelope->token_fingerprint != *fingerprint) {
        return std::nullopt;
    }
    // Dropped here as well as in save, so a credential that is present in the file still does not
    // reach the caller.
    envelope->profile.device_credential.reset();
    return std::move(envelope->profile);
}

std::expected<void, ProfileCacheError> ProfileCache::save(const profile_service::ProfileV2& profile,
                                                          std::string_view token) {
    const auto path = profile_cache_path();
    if (auto error = data_dir::create_private_folders(path.parent_path())) {
        return std::unexpected(ProfileCacheError{ProfileCacheError::Kind::Io, error.message()});
    }
    // Checked after the folder is made: a blank token fails with TokenMissing and leaves an
    // existing cache file untouched, but the folder may have been created.
    auto fingerprint = token_fingerprint(token);
    if (!fingerprint) {
        return std::unexpected(ProfileCacheError{ProfileCacheError::Kind::TokenMissing, {}});
    }
    ProfileCacheEnvelope envelope{std::move(*fingerprint), profile};
    // Works on the envelope's own copy; the caller's profile keeps its credential.
    envelope.profile.device_credential.reset();
    const std::string text = json::write(envelope, json::Style::Indented);
    if (auto error = secure_storage::write_private_file_atomic(path, text)) {
        return std::unexpected(ProfileCacheError{ProfileCacheError::Kind::Io, error.message()});
    }
    return {};
}

std::expected<void, ProfileCacheError> ProfileCache::clear() {
    std::error_code error;
    const auto path = profile_cache_path();
    // The status is of the name itself, not of a link's target, so a dangling link is found and
    // removed too.
    auto status = std::filesystem::symlink_status(path, error);
    if (error || !std::filesystem::exists(status)) {
        return {};
    }
    // remove also returns false when the file vanished after the check; without an error that
    // counts as cleared.
    if (!std::filesystem::remove(path, error) && error) {
        return std::unexpected(ProfileCacheError{ProfileCacheError::Kind::Io, error.message()});
    }
    return {};
}

}  // namespace zilvo::profile_cache
