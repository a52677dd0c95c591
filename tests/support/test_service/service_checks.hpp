#pragma once

// What the substitute service checks in a request, and small text helpers it shares.

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "test_service.hpp"

namespace zilvo::test_service {

inline constexpr std::string_view kClientApp = "zilvo-desktop";
inline constexpr std::string_view kPlatform = "windows";

std::string random_hex(std::size_t bytes);
bool is_lower_hex(std::string_view text, std::size_t length);
std::string form_decode(std::string_view text);
bool iequals(std::string_view a, std::string_view b);
std::string iso_time(std::chrono::system_clock::time_point when);
bool is_uuid_v4(std::string_view text);
// Reads a text member; false when it is missing or not a text.
bool string_member(const nlohmann::json& body, const char* key, std::string& out);

// "fp_v2:" and the SHA-256 of the label, the installation id and the raw public key.
std::string expected_fingerprint(std::string_view installation_id, std::string_view public_hex);
bool valid_public_key(std::string_view hex);
bool verify_signature(std::string_view public_hex, std::string_view payload,
                      std::string_view signature_hex);

// The device header set: every always-sent header once, with values a real client sends and a
// fingerprint that matches its installation id and key. The reason when it is not.
std::optional<std::string> check_device_headers(const RecordedRequest& request);
// The eleven device query pairs, each once, agreeing with the device headers.
std::optional<std::string> check_device_query(const RecordedRequest& request);

}  // namespace zilvo::test_service
