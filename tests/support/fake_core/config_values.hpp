#pragma once

// Reading configuration values the way the core's Go decoder does, and the value checks (ports,
// addresses, ranges, keys) that the configuration test applies.

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core_config.hpp"

namespace zilvo::fake_core {

// Document order matters: with keys differing only in case the last one wins, as in Go.
using Json = nlohmann::ordered_json;

// Checks stop at the first fault; the reason travels up as an exception and leaves the fake's
// configuration reader as the error of load_config.
struct Reject {
    std::string reason;
};
[[noreturn]] void reject(std::string reason);

std::string lower(std::string_view text);
bool iequals(std::string_view a, std::string_view b);

template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& set) {
    for (std::string_view item : set) {
        if (item == value) {
            return true;
        }
    }
    return false;
}

// Members in any letter case; null counts as absent. The typed readers reject a value of
// another type, as Go's decoder does.
const Json* member(const Json& object, std::string_view key);
const Json* object_member(const Json& object, std::string_view key);
const Json* array_member(const Json& object, std::string_view key);
std::optional<std::string> string_member(const Json& object, std::string_view key);
std::optional<bool> bool_member(const Json& object, std::string_view key);
std::optional<std::int64_t> int_member(const Json& object, std::string_view key, std::int64_t min,
                                       std::int64_t max);
// An array whose elements must all be strings.
std::vector<std::string> strings_member(const Json& object, std::string_view key);
// The core's list type: an array of strings, or one string of comma-separated items.
std::vector<std::string> string_list_member(const Json& object, std::string_view key);

bool is_hex(std::string_view text);
bool is_uuid(std::string_view text);
bool is_raw_base64url_32(std::string_view text);
bool is_domain(std::string_view text);
bool is_ip_address(std::string_view text);
// An IP literal (IPv6 also in brackets) or a domain name.
bool is_address(std::string_view text);
bool is_cidr(std::string_view text);
bool cidr_contains(std::string_view cidr, std::string_view address);
std::string unbracket(std::string_view text);
std::optional<int> parse_number(std::string_view text, int max);
// "host:port" with an IPv6 host in brackets; the host comes back without them.
std::optional<std::pair<std::string, int>> split_host_port(std::string_view text);

// A single port given as a number or a decimal string.
int port_value(const Json& value, std::string_view what);
// A routing port list: a number, or "53", "1000-2000", "53,443".
std::vector<PortRange> port_list(const Json& value);

}  // namespace zilvo::fake_core
