#pragma once

// Private file writes for the platform layer's own files (the proxy backup). Kept to what that
// file needs: folders created owner-only, and a whole-file replace through a temporary sibling so
// that a torn write can never leave a damaged backup behind.

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace zilvo::platform::private_file {

// Creates `folder` and every missing parent (owner-only where the system has modes).
std::expected<void, std::error_code> create_folders(const std::filesystem::path& folder);

// The temporary sibling for `target` and a random number: the extension replaced by "tmp-" and the
// number as 16 lowercase hexadecimal digits.
std::filesystem::path temporary_sibling(const std::filesystem::path& target, std::uint64_t number);

// Writes `bytes` to a temporary sibling, flushes it and renames it over `target`. On failure the
// target is untouched and the temporary file removed.
std::expected<void, std::error_code> write_atomic(const std::filesystem::path& target,
                                                  std::string_view bytes);

}  // namespace zilvo::platform::private_file
