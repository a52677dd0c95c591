#pragma once

// The service's managed core configuration per sign-in, server, transport and link, kept for
// 24 hours as one compact JSON file per entry under "managed-configs".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <system_error>
#include <tuple>

#include "support/json.hpp"

namespace zilvo::managed_config_cache {

inline constexpr std::uint64_t kMaxAgeSeconds = 86400;

struct ManagedConfigEnvelope {
    std::uint64_t saved_at_epoch_seconds = 0;
    nlohmann::json config;

    static constexpr auto json_fields = std::tuple{
        json::field("savedAtEpochSeconds", &ManagedConfigEnvelope::saved_at_epoch_seconds,
                    json::required),
        json::field("config", &ManagedConfigEnvelope::config, json::required),
    };
    static constexpr json::ArrayForm json_array_form{2, 2};
};

// "<data folder>/managed-configs/<sha256(trim(first) NUL second)>.json"; none when either key
// is blank.
std::optional<std::filesystem::path> cache_path(std::string_view first_key,
                                                std::string_view second_key);

// Whole seconds since 1970 (0 before it). Replaceable in tests.
using Clock = std::optional<std::uint64_t> (*)();
void set_clock_for_testing(Clock clock);

struct ManagedConfigCache {
    // None when missing, damaged or expired (an expired file is removed).
    static std::optional<nlohmann::json> load(std::string_view first_key,
                                              std::string_view second_key);
    // Replaces the entry through a temporary sibling: a failed save leaves the earlier one whole.
    static std::error_code save(std::string_view first_key, std::string_view second_key,
                                const nlohmann::json& config);
};

}  // namespace zilvo::managed_config_cache
