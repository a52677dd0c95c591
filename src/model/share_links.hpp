#pragma once

// Builds servers from the share links that older profiles carry instead of server records:
// VLESS and Hysteria2 links, grouped into one server per country guessed from name and host.

#include <string>
#include <string_view>
#include <vector>

#include "model/profile_records.hpp"

namespace zilvo::profile_service {

// Never fails: links that do not parse, other schemes and automatic-choice entries are skipped.
std::vector<ZilvoServer> servers_from_links(const std::vector<std::string>& links);

// Percent escapes (only complete ones) and "+" as space; invalid UTF-8 becomes U+FFFD.
std::string decode_link_fragment(std::string_view fragment);

// Two-letter country code whose hint text appears in `hint` (already lowercased), else "zilvo".
std::string country_hint_code(std::string_view hint);

}  // namespace zilvo::profile_service
