/*
 * Holds the fallback rules of the profile records and their JSON entry points. `read_profile`
 * turns bytes into a ProfileV2; `normalize_legacy_links` is a separate step after it, needed
 * before `servers` is used when a profile carries only share links.
 */
#include "model/profile_records.hpp"

#include <utility>

#include "model/share_links.hpp"

namespace zilvo::profile_service {

std::string default_subscription_status() {
    return "active";
}

std::optional<std::string> deserialize_health(const nlohmann::json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (!value.is_object()) {
        return std::nullopt;
    }
    if (auto status = value.find("status"); status != value.end() && status->is_string()) {
        return status->get<std::string>();
    }
    // Also reached when "status" exists but is not a string: {"status": 5, "online": false} gives
    // "offline".
    if (auto online = value.find("online"); online != value.end() && online->is_boolean()) {
        return online->get<bool>() ? "online" : "offline";
    }
    return std::nullopt;
}

void ProfileV2::normalize_legacy_links() {
    if (servers.empty() && !links.empty()) {
        servers = servers_from_links(links);
    }
}

std::optional<std::string> ProfileV2::bound_device_id() const {
    if (current_device && current_device->id) {
        return current_device->id;
    }
    for (const LegacyDevice& device : devices) {
        // An absent flag does not equal true, so only an explicit true matches; the search ends
        // there even if that entry has no id.
        if (device.is_current == true) {
            return device.id;
        }
    }
    return std::nullopt;
}

std::expected<ProfileV2, json::Error> read_profile(std::string_view bytes) {
    return json::read<ProfileV2>(bytes);
}

std::string write_profile(const ProfileV2& profile, json::Style style) {
    return json::write(profile, style);
}

nlohmann::json device_access_to_untyped(const DeviceAccessState& access) {
    return json::to_untyped(access);
}

}  // namespace zilvo::profile_service
