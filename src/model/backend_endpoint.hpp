#pragma once

// The service's API base, fixed in the program, and the joining of API paths onto it. The
// configured base and a profile link are passed everywhere but never move the client.

#include <expected>
#include <string>
#include <string_view>

#include "support/url.hpp"

namespace zilvo::backend_endpoint {

inline constexpr std::string_view kApiBase = "https://app.zilvo.example";

// Always the fixed API base, whatever was configured.
std::string normalize_backend_base_url(std::string_view configured);
// The parsed base ("invalid_backend_url: ..." cannot happen with the built-in base).
std::expected<url::Url, std::string> backend_base_url(std::string_view configured);
// The base, one "/" and the path without its leading slashes.
std::expected<url::Url, std::string> api_url(std::string_view configured, std::string_view path);
// The base to use for a profile link: the fixed base for every link.
std::expected<url::Url, std::string> api_base_for_profile_link(const url::Url& link,
                                                               std::string_view configured);

}  // namespace zilvo::backend_endpoint
