#pragma once

// Where the main web view may navigate: only to the origin that serves the embedded page.

#include <string_view>

#include "support/url.hpp"

namespace zilvo::navigation {

// The custom scheme and host at which the window shell serves the page.
inline constexpr std::string_view kLocalScheme = "zilvo";
inline constexpr std::string_view kLocalHost = "localhost";
inline constexpr std::string_view kLocalOrigin = "zilvo://localhost";

// True for "zilvo://localhost" without user, password or port, whatever the path, query or
// fragment; false for every other URL.
bool is_local_webview_navigation(const url::Url& url);

// The same check on URL text; text that does not parse is refused.
bool is_local_webview_navigation(std::string_view url_text);

}  // namespace zilvo::navigation
