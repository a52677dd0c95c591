/*
 * Reads the stored id back or, when there is none it accepts, derives a new one and saves it, then
 * pairs the id with a device name from the environment. A new id is returned only after its write
 * succeeded; a failed write gives an error, not an id that the next start could not find.
 */
#include "storage/device_id.hpp"

#include <chrono>

#include "storage/data_dir.hpp"
#include "storage/secure_storage.hpp"
#include "support/crypto.hpp"
#include "support/text.hpp"

namespace zilvo::device_id {
namespace {

// The id is one short line.
constexpr std::size_t kDeviceIdLimit = 4096;

static_assert(kLegacySeedLabel.size() == 21);

std::string env_text(const char* name) {
    return data_dir::environment_text(name).value_or(std::string());
}

std::string nanoseconds_since_epoch() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // A clock set before 1970 counts below zero and yields "0".
    return ns < 0 ? "0" : std::to_string(ns);
}

}  // namespace

bool is_acceptable_legacy_id(std::string_view id) {
    // The prefix takes 7 bytes, so at least 14 must follow it.
    if (id.size() < 21 || !id.starts_with(kLegacyIdPrefix)) {
        return false;
    }
    for (char c : id) {
        bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::expected<LocalDeviceIdentity, DeviceIdError> load_or_create_legacy_id() {
    const auto path = data_dir::with_fallbacks() / kDeviceIdFileName;
    // Readable but rejected text falls through, and the new id is written to the same path.
    if (auto content = data_dir::read_own_file(path, kDeviceIdLimit);
        content && text::is_valid_utf8(*content)) {
        std::string_view trimmed = text::trim(*content);
        if (is_acceptable_legacy_id(trimmed)) {
            return identity(std::string(trimmed));
        }
    }
    if (auto error = data_dir::create_private_folders(path.parent_path())) {
        return std::unexpected(DeviceIdError{error});
    }
    std::string material(kLegacySeedLabel);
    // The time makes each new id differ, so a lost one cannot be derived again.
    material += nanoseconds_since_epoch();
    material += env_text("COMPUTERNAME");
    material += env_text("USERNAME");
    // 7 + 32 gives 39 characters, which is_acceptable_legacy_id accepts on the next load.
    std::string id = std::string(kLegacyIdPrefix) + crypto::sha256_hex(material).substr(0, 32);
    if (auto error = secure_storage::write_private_file_atomic(path, id)) {
        return std::unexpected(DeviceIdError{error});
    }
    return identity(std::move(id));
}

LocalDeviceIdentity identity(std::string legacy_device_id) {
    std::string name;
    if (auto computer = data_dir::environment_text("COMPUTERNAME")) {
        name = std::string(text::trim(*computer));
    } else if (auto host = data_dir::environment_text("HOSTNAME")) {
        name = std::string(text::trim(*host));
    }
    // A COMPUTERNAME of only white space ends here too, without HOSTNAME being tried.
    if (name.empty()) {
        name = "ZILVO Desktop";
    }
    return LocalDeviceIdentity{std::move(legacy_device_id), std::move(name), "windows"};
}

}  // namespace zilvo::device_id
