/*
 * Maps the profile's JSON onto nested value types, with ProfileV2 as the root. Each record
 * declares its members first, then a `json_fields` tuple that ties JSON keys to member pointers,
 * and `read_profile` and `write_profile` hand the whole tree to the json helpers. Optional members
 * keep "absent" apart from zero, false or an empty string. A profile with share links but no
 * server records needs `normalize_legacy_links` after reading, before anything relies on
 * `servers`.
 */
#pragma once

// The service profile: account, subscription, device access, devices, sessions and the servers
// with their transports. Plain values that own everything they hold; a copy is a deep copy.
//
// Two readers exist per document (service reply bytes, which must be valid UTF-8, and cache file
// text) with identical rules; two writers (compact for the page, two-space indented for the cache)
// that write every key, none as null, and never `deviceCredential`.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace zilvo::profile_service {

// The `health` of servers and transports: a string as it is, else an object's string "status",
// else its boolean "online"; any other shape is none and never fails the record.
std::optional<std::string> deserialize_health(const nlohmann::json& value);

struct HealthCodec {
    static std::expected<std::optional<std::string>, std::string> read(
        const nlohmann::json& value) {
        // The optional converts into the success side of the expected, so no input takes the error
        // path: a health of 7 or [] reads as none and the server around it survives.
        return deserialize_health(value);
    }
    static nlohmann::ordered_json write(const std::optional<std::string>& health) {
        // None becomes an explicit null, which reads back as none. A health that arrived as
        // {"online": true} is written as the string "online", not in its first shape.
        return health ? nlohmann::ordered_json(*health) : nlohmann::ordered_json(nullptr);
    }
};

// One way to reach a server. `servers_from_links` builds these too: such an entry has `enabled`
// true, `health` "online" and the full link in `uri`, while `label` and `capabilities` stay empty.
struct ZilvoTransport {
    // For a transport built from a link this is country code, mode and list position, such as
    // "de-ws-1" for a German ws link at index 1; the position keeps two links of one country and
    // mode apart.
    std::string id;
    std::string mode;
    std::string protocol;
    std::optional<std::string> network;
    std::optional<std::string> security;
    std::optional<std::int32_t> priority;
    std::optional<bool> enabled;
    std::optional<std::string> health;
    std::optional<std::string> label;
    std::vector<std::string> capabilities;
    std::optional<std::string> uri;

    // The table must stay below the members, because a static member's initializer can only name
    // members already declared. The key string is the JSON contract and the pointer the C++ side:
    // a member can be renamed freely, but a changed key no longer matches cache files already
    // written.
    static constexpr auto json_fields = std::tuple{
        json::field("id", &ZilvoTransport::id),
        json::field("mode", &ZilvoTransport::mode),
        json::field("protocol", &ZilvoTransport::protocol),
        json::field("network", &ZilvoTransport::network),
        json::field("security", &ZilvoTransport::security),
        json::field("priority", &ZilvoTransport::priority),
        json::field("enabled", &ZilvoTransport::enabled),
        json::field("health", &ZilvoTransport::health, HealthCodec{}),
        json::field("label", &ZilvoTransport::label),
        json::field("capabilities", &ZilvoTransport::capabilities),
        json::field("uri", &ZilvoTransport::uri),
    };
    // The second number equals the count of entries in `json_fields`, eleven here, so look at it
    // again whenever a field is added or removed.
    static constexpr json::ArrayForm json_array_form{11, 11};

    bool operator==(const ZilvoTransport&) const = default;
};

// A location with its transports. Servers built from share links are one per country code: `code`,
// `country` and `flag` all hold that code, and the title and both labels hold the name of the
// group's first link.
struct ZilvoServer {
    std::string code;
    std::string title;
    std::optional<std::string> country;
    std::optional<std::string> city;
    std::optional<std::string> flag;
    std::optional<std::string> server_label;
    std::optional<std::string> label;
    std::optional<std::string> health;
    std::optional<std::uint8_t> load;
    std::optional<std::uint64_t> latency_ms;
    std::optional<std::uint64_t> capacity;
    // For servers built from links this is the list index of the group's first usable link: if
    // link 0 is skipped and links 1 and 2 share a country, their server gets 1.
    std::optional<std::int64_t> sort_order;
    std::vector<ZilvoTransport> transports;

    static constexpr auto json_fields = std::tuple{
        json::field("code", &ZilvoServer::code),
        json::field("title", &ZilvoServer::title),
        json::field("country", &ZilvoServer::country),
        json::field("city", &ZilvoServer::city),
        json::field("flag", &ZilvoServer::flag),
        json::field("serverLabel", &ZilvoServer::server_label),
        json::field("label", &ZilvoServer::label),
        json::field("health", &ZilvoServer::health, HealthCodec{}),
        json::field("load", &ZilvoServer::load),
        json::field("latencyMs", &ZilvoServer::latency_ms),
        json::field("capacity", &ZilvoServer::capacity),
        json::field("sortOrder", &ZilvoServer::sort_order),
        json::field("transports", &ZilvoServer::transports),
    };
    static constexpr json::ArrayForm json_array_form{12, 13};

    bool operator==(const ZilvoServer&) const = default;
};

// Declared ahead of ProfileUser because the default initializer of `subscription_status` calls it.
std::string default_subscription_status();

// The account part of the profile. `subscription_status` and `status` are independent members, and
// SubscriptionState has a `status` of its own; nothing in these records brings them into
// agreement, so choose the source deliberately.
struct ProfileUser {
    std::optional<std::string> id;
    std::optional<std::string> external_user_id;
    std::optional<std::string> telegram_id;
    std::optional<std::string> telegram_chat_id;
    std::optional<std::string> handle;
    // Cannot be absent: a default-constructed user already has "active", so this value alone does
    // not show that the service sent a status.
    std::string subscription_status = default_subscription_status();
    std::optional<std::string> status;
    std::optional<std::string> tier;
    std::optional<std::string> subscription_tariff;
    std::optional<std::string> expires_at;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
    std::optional<std::uint64_t> traffic_limit_bytes;
    std::optional<std::uint64_t> traffic_used_bytes;
    std::optional<std::string> display_name;
    std::optional<std::string> client_id;

    static constexpr auto json_fields = std::tuple{
        json::field("id", &ProfileUser::id),
        json::field("externalUserId", &ProfileUser::external_user_id),
        json::field("telegramId", &ProfileUser::telegram_id),
        json::field("telegramChatId", &ProfileUser::telegram_chat_id),
        json::field("handle", &ProfileUser::handle),
        json::field("subscriptionStatus", &ProfileUser::subscription_status),
        json::field("status", &ProfileUser::status),
        json::field("tier", &ProfileUser::tier),
        json::field("subscriptionTariff", &ProfileUser::subscription_tariff),
        json::field("expiresAt", &ProfileUser::expires_at),
        json::field("createdAt", &ProfileUser::created_at),
        json::field("updatedAt", &ProfileUser::updated_at),
        json::field("trafficLimitBytes", &ProfileUser::traffic_limit_bytes),
        json::field("trafficUsedBytes", &ProfileUser::traffic_used_bytes),
        json::field("displayName", &ProfileUser::display_name),
        json::field("clientId", &ProfileUser::client_id),
    };
    static constexpr json::ArrayForm json_array_form{16, 16};

    bool operator==(const ProfileUser&) const = default;
};

struct SubscriptionState {
    std::optional<std::string> status;
    std::optional<std::string> ends_at;
    // Signed, so the type can also hold a negative count; `expiring_soon` is stored beside it, not
    // computed from it.
    std::optional<std::int64_t> days_left;
    std::optional<bool> expiring_soon;

    static constexpr auto json_fields = std::tuple{
        json::field("status", &SubscriptionState::status),
        json::field("endsAt", &SubscriptionState::ends_at),
        json::field("daysLeft", &SubscriptionState::days_left),
        json::field("expiringSoon", &SubscriptionState::expiring_soon),
    };
    static constexpr json::ArrayForm json_array_form{4, 4};

    bool operator==(const SubscriptionState&) const = default;
};

// Device permissions as flags with three states: true, false and absent. Testing the optional
// itself only asks whether a value is present, so a `can_use_desktop` of false would pass such a
// test; compare with true instead.
struct DeviceAccessState {
    std::optional<std::string> status;
    std::optional<bool> can_use_desktop;
    std::optional<bool> device_bound;
    std::optional<bool> device_revoked;
    std::optional<bool> device_limit_exceeded;
    std::optional<bool> rebind_required;
    std::optional<std::uint64_t> used;
    std::optional<std::uint64_t> limit;
    std::optional<std::string> message;

    static constexpr auto json_fields = std::tuple{
        json::field("status", &DeviceAccessState::status),
        json::field("canUseDesktop", &DeviceAccessState::can_use_desktop),
        json::field("deviceBound", &DeviceAccessState::device_bound),
        json::field("deviceRevoked", &DeviceAccessState::device_revoked),
        json::field("deviceLimitExceeded", &DeviceAccessState::device_limit_exceeded),
        json::field("rebindRequired", &DeviceAccessState::rebind_required),
        json::field("used", &DeviceAccessState::used),
        json::field("limit", &DeviceAccessState::limit),
        json::field("message", &DeviceAccessState::message),
    };
    static constexpr json::ArrayForm json_array_form{9, 9};

    bool operator==(const DeviceAccessState&) const = default;
};

// An entry of the `devices` list, and also the device nested in a LegacySession. It must be
// defined before LegacySession, which holds it by value inside an optional and so needs the
// complete type.
struct LegacyDevice {
    std::optional<std::string> id;
    std::optional<std::string> fingerprint;
    std::optional<std::string> label;
    std::optional<std::string> name;
    std::optional<std::string> platform;
    std::optional<std::string> client_app;
    std::optional<std::string> client_version;
    std::optional<std::string> status;
    // `bound_device_id` compares this with true, so false and absent both pass the entry over.
    // Several entries can be marked; list order then decides.
    std::optional<bool> is_current;
    std::optional<std::string> last_seen_at;
    std::optional<std::string> first_seen_at;
    std::optional<std::string> created_at;
    std::optional<std::uint64_t> server_count;

    static constexpr auto json_fields = std::tuple{
        json::field("id", &LegacyDevice::id),
        json::field("fingerprint", &LegacyDevice::fingerprint),
        json::field("label", &LegacyDevice::label),
        json::field("name", &LegacyDevice::name),
        json::field("platform", &LegacyDevice::platform),
        json::field("clientApp", &LegacyDevice::client_app),
        json::field("clientVersion", &LegacyDevice::client_version),
        json::field("status", &LegacyDevice::status),
        json::field("isCurrent", &LegacyDevice::is_current),
        json::field("lastSeenAt", &LegacyDevice::last_seen_at),
        json::field("firstSeenAt", &LegacyDevice::first_seen_at),
        json::field("createdAt", &LegacyDevice::created_at),
        json::field("serverCount", &LegacyDevice::server_count),
    };
    static constexpr json::ArrayForm json_array_form{13, 13};

    bool operator==(const LegacyDevice&) const = default;
};

// The shape of `currentDevice`. It lacks the legacy entry's `fingerprint`, `label`, `created_at`
// and `server_count`, so the two types are not interchangeable although their other member names
// agree.
struct CanonicalDevice {
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> platform;
    std::optional<std::string> client_app;
    std::optional<std::string> client_version;
    std::optional<std::string> status;
    // Not consulted by `bound_device_id`: a `current_device` with an id is taken as this computer
    // even when this is false.
    std::optional<bool> is_current;
    std::optional<std::string> first_seen_at;
    std::optional<std::string> last_seen_at;

    // Here `firstSeenAt` comes before `lastSeenAt`, the reverse of LegacyDevice. Table order is
    // also the order of the written keys, so keep each record's own.
    static constexpr auto json_fields = std::tuple{
        json::field("id", &CanonicalDevice::id),
        json::field("name", &CanonicalDevice::name),
        json::field("platform", &CanonicalDevice::platform),
        json::field("clientApp", &CanonicalDevice::client_app),
        json::field("clientVersion", &CanonicalDevice::client_version),
        json::field("status", &CanonicalDevice::status),
        json::field("isCurrent", &CanonicalDevice::is_current),
        json::field("firstSeenAt", &CanonicalDevice::first_seen_at),
        json::field("lastSeenAt", &CanonicalDevice::last_seen_at),
    };
    static constexpr json::ArrayForm json_array_form{9, 9};

    bool operator==(const CanonicalDevice&) const = default;
};

// Names its server and transport by plain strings. Nothing ties `server_code` or `transport_id` to
// an entry in `servers`, so a lookup must allow for no match.
struct LegacySession {
    std::optional<std::string> id;
    std::optional<std::string> code;
    std::optional<std::string> name;
    std::optional<std::string> title;
    std::optional<std::string> uri;
    std::optional<std::string> protocol;
    std::optional<std::string> server_code;
    std::optional<std::string> transport_id;
    std::optional<std::string> transport_mode;
    std::optional<LegacyDevice> device;

    static constexpr auto json_fields = std::tuple{
        json::field("id", &LegacySession::id),
        json::field("code", &LegacySession::code),
        json::field("name", &LegacySession::name),
        json::field("title", &LegacySession::title),
        json::field("uri", &LegacySession::uri),
        json::field("protocol", &LegacySession::protocol),
        json::field("serverCode", &LegacySession::server_code),
        json::field("transportId", &LegacySession::transport_id),
        json::field("transportMode", &LegacySession::transport_mode),
        json::field("device", &LegacySession::device),
    };
    static constexpr json::ArrayForm json_array_form{10, 10};

    bool operator==(const LegacySession&) const = default;
};

struct ProfileApp {
    std::uint64_t profile_version = 0;
    std::optional<std::string> min_desktop_version;
    std::optional<std::uint64_t> config_ttl_seconds;
    std::vector<std::string> capabilities;

    static constexpr auto json_fields = std::tuple{
        json::field("profileVersion", &ProfileApp::profile_version),
        json::field("minDesktopVersion", &ProfileApp::min_desktop_version),
        json::field("configTtlSeconds", &ProfileApp::config_ttl_seconds),
        json::field("capabilities", &ProfileApp::capabilities),
    };
    static constexpr json::ArrayForm json_array_form{2, 4};

    bool operator==(const ProfileApp&) const = default;
};

// The whole profile. A copy shares nothing with its source and also carries `device_credential`;
// it is the JSON writer, not copying, that drops that member.
struct ProfileV2 {
    std::uint8_t profile_schema = 2;
    ProfileApp app;
    ProfileUser user;
    std::vector<ZilvoServer> servers;
    // Stays filled after normalization, which only reads it; the text of each link that was used
    // also lives on in its transport's `uri`.
    std::vector<std::string> links;
    std::vector<LegacyDevice> devices;
    std::vector<LegacySession> sessions;
    std::optional<CanonicalDevice> current_device;
    std::optional<DeviceAccessState> device_access;
    std::optional<SubscriptionState> subscription;
    // Read from the service, handed to the secret store, never written out.
    std::optional<std::string> device_credential;

    // Fills `servers` from `links` when the service sent only share links.
    void normalize_legacy_links();
    // The service's identifier of this computer: `currentDevice.id`, else the first current entry
    // of `devices`.
    std::optional<std::string> bound_device_id() const;

    // `deviceCredential` stands in the table so that it is read, and `json::skip_write` keeps it
    // out on the way back. Removing that marker would put the credential into both the page text
    // and the cache file.
    static constexpr auto json_fields = std::tuple{
        json::field("profileSchema", &ProfileV2::profile_schema),
        json::field("app", &ProfileV2::app),
        json::field("user", &ProfileV2::user),
        json::field("servers", &ProfileV2::servers),
        json::field("links", &ProfileV2::links),
        json::field("devices", &ProfileV2::devices),
        json::field("sessions", &ProfileV2::sessions),
        json::field("currentDevice", &ProfileV2::current_device),
        json::field("deviceAccess", &ProfileV2::device_access),
        json::field("subscription", &ProfileV2::subscription),
        json::field("deviceCredential", &ProfileV2::device_credential, json::skip_write),
    };
    static constexpr json::ArrayForm json_array_form{11, 11};

    // Includes `device_credential`: a profile holding one differs from the same profile read back
    // from its cache text, where it is absent.
    bool operator==(const ProfileV2&) const = default;
};

// The service reply (bytes) and the cache (text) are read by the same strict rules.
std::expected<ProfileV2, json::Error> read_profile(std::string_view bytes);
// Compact for the page, indented for the cache file; never with `deviceCredential`.
std::string write_profile(const ProfileV2& profile, json::Style style = json::Style::Compact);

// The record as an untyped value (keys in byte order), for the diagnostics report.
nlohmann::json device_access_to_untyped(const DeviceAccessState& access);

}  // namespace zilvo::profile_service
