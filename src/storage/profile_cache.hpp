#pragma once

// The last fetched profile on disk, bound to the sign-in it was fetched with by a fingerprint of
// the token. Never holds the device credential.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "model/profile_records.hpp"

namespace zilvo::profile_cache {

inline constexpr std::string_view kProfileCacheFileName = "desktop-next-profile-cache.json";

struct ProfileCacheEnvelope {
    std::string token_fingerprint;
    profile_service::ProfileV2 profile;

    static constexpr auto json_fields = std::tuple{
        json::field("tokenFingerprint", &ProfileCacheEnvelope::token_fingerprint, json::required),
        json::field("profile", &ProfileCacheEnvelope::profile, json::required),
    };
    static constexpr json::ArrayForm json_array_form{2, 2};
};

struct ProfileCacheError {
    enum class Kind { Io, Json, TokenMissing };
    Kind kind;
    std::string detail;

    std::string message() const;
};

// SHA-256 hex of the token trimmed of Unicode white space; none for a blank token.
std::optional<std::string> token_fingerprint(std::string_view token);
std::filesystem::path profile_cache_path();

struct ProfileCache {
    // None for a blank token, a missing or damaged file, or another token's file.
    static std::optional<profile_service::ProfileV2> load_for_token(std::string_view token);
    // Replaces the file through a temporary sibling: a failed save leaves the earlier one whole.
    static std::expected<void, ProfileCacheError> save(const profile_service::ProfileV2& profile,
                                                       std::string_view token);
    static std::expected<void, ProfileCacheError> clear();
};

}  // namespace zilvo::profile_cache
