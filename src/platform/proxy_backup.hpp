#pragma once

// The system-proxy backup file "proxy-state.json": where it lives, and the small compact-JSON
// record of text values it holds. Both platform layers keep the user's proxy values from before the
// first change in it, and restore from it.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zilvo::platform::proxy_backup {

// "ZILVO VPN"/"proxy-state.json" under APPDATA; nothing when APPDATA is not set.
std::optional<std::filesystem::path> path();

// True when the file's metadata can be read.
bool exists(const std::filesystem::path& file);

// The whole file, or the operating system's error text.
std::expected<std::string, std::string> read(const std::filesystem::path& file);

// Creates the folder and replaces the file atomically; the operating system's error text on
// failure.
std::expected<void, std::string> save(const std::filesystem::path& file, std::string_view content);

// Deletes the file; the operating system's error text on failure.
std::expected<void, std::string> remove(const std::filesystem::path& file);

// A record of text members. A required member must be present and not null; an optional one may be
// missing or null (then absent).
struct Field {
    std::string_view name;
    bool required = false;
};
using Values = std::vector<std::optional<std::string>>;

// Strict reading: an object (unknown keys ignored, a known key twice is an error) or an array of
// exactly the member values in order. Errors name the record as "struct <record>".
std::expected<Values, std::string> read_record(std::string_view json, std::string_view record,
                                               std::span<const Field> fields);

// Compact JSON, members in order, an absent value written as null.
std::string write_record(std::span<const Field> fields, const Values& values);

}  // namespace zilvo::platform::proxy_backup
