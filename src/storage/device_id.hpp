#pragma once

// The legacy device id ("zilvod_" and 32 hex digits, made once and kept in "device-id") and the
// device name and platform reported to the service.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace zilvo::device_id {

inline constexpr std::string_view kDeviceIdFileName = "device-id";
inline constexpr std::string_view kLegacyIdPrefix = "zilvod_";
// Names this id scheme inside the digest; fixed for good, like the ids already made with it.
inline constexpr std::string_view kLegacySeedLabel = "zilvo-legacy-dev-id:1";

struct LocalDeviceIdentity {
    std::string legacy_device_id;
    std::string device_name;
    std::string platform;
};

struct DeviceIdError {
    std::error_code error;
    std::string message() const { return "device id IO failed: " + error.message(); }
};

// Trimmed, at least 21 bytes, the prefix, and only ASCII letters, digits and "_".
bool is_acceptable_legacy_id(std::string_view id);

std::expected<LocalDeviceIdentity, DeviceIdError> load_or_create_legacy_id();
LocalDeviceIdentity identity(std::string legacy_device_id);

}  // namespace zilvo::device_id
