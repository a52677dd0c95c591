/*
 * Reads typed values out of JSON configuration and checks the text forms used in it, such as
 * UUIDs, domains, CIDR blocks and ports. The typed readers find their value through member(),
 * which ignores case and treats null as absent. An absent value gives a null pointer, nullopt or
 * an empty list, while a present value of the wrong type or range ends in reject(), which throws.
 * The checks on plain text return false or nullopt instead and leave that decision to the caller.
 */
#include "config_values.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace zilvo::fake_core {

// Always leaves by exception, so callers need no return after it; port_value() ends on such a
// call.
void reject(std::string reason) {
    throw Reject{std::move(reason)};
}

std::string lower(std::string_view text) {
    std::string out(text);
    // The parameter is unsigned char because std::tolower() is undefined for negative values,
    // which a plain char above 0x7f can have.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// The result points into the given object and must not outlive it. Anything but an object counts
// as having no members.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const Json* found = nullptr;
    // The loop doesn't stop at a match, so among names that differ only in case the last one
    // visited wins. Null is tested afterwards, so a last match of null hides an earlier value.
    for (const auto& [name, value] : object.items()) {
        if (iequals(name, key)) {
            found = &value;
        }
    }
    return found != nullptr && found->is_null() ? nullptr : found;
}

const Json* object_member(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (value != nullptr && !value->is_object()) {
        reject(fmt::format("\"{}\" must be an object", key));
    }
    return value;
}

const Json* array_member(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (value != nullptr && !value->is_array()) {
        reject(fmt::format("\"{}\" must be an array", key));
    }
    return value;
}

// An empty string is returned as a value, so it stays distinct from an absent member.
std::optional<std::string> string_member(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        reject(fmt::format("\"{}\" must be a string", key));
    }
    return value->get<std::string>();
}

std::optional<bool> bool_member(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (!value->is_boolean()) {
        reject(fmt::format("\"{}\" must be a boolean", key));
    }
    return value->get<bool>();
}

// Both bounds are inclusive.
std::optional<std::int64_t> int_member(const Json& object, std::string_view key, std::int64_t min,
                                       std::int64_t max) {
    const Json* value = member(object, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    bool in_range = false;
    std::int64_t number = 0;
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        // Compared before the conversion to signed: 18446744073709551615 would otherwise become -1
        // and could pass a range that allows negative numbers.
        in_range = u <= static_cast<std::uint64_t>(max);
        number = static_cast<std::int64_t>(u);
    } else if (value->is_number_integer()) {
        number = value->get<std::int64_t>();
        in_range = true;
    } else {
        // A number written with a fraction, such as 1.0, ends up here too.
        reject(fmt::format("\"{}\" must be an integer", key));
    }
    if (!in_range || number < min || number > max) {
        reject(fmt::format("\"{}\" out of range: {}", key, value->dump()));
    }
    return number;
}

// An absent member and an empty array both give an empty list, so callers can't tell them apart.
std::vector<std::string> strings_member(const Json& object, std::string_view key) {
    std::vector<std::string> out;
    if (const Json* array = array_member(object, key)) {
        for (const Json& element : *array) {
            if (!element.is_string()) {
                reject(fmt::format("\"{}\" must hold only strings", key));
            }
            out.push_back(element.get<std::string>());
        }
    }
    return out;
}

// Accepts an array of strings or one comma-separated string. Items are kept as written: "a,, b"
// gives "a", "" and " b", and an empty string gives one empty item.
std::vector<std::string> string_list_member(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (value != nullptr && value->is_string()) {
        std::vector<std::string> out;
        const std::string text = value->get<std::string>();
        std::size_t start = 0;
        while (true) {
            const std::size_t comma = text.find(',', start);
            // After the last comma the length is npos minus start, still more than what remains,
            // so substr() takes the rest.
            out.push_back(text.substr(start, comma - start));
            if (comma == std::string::npos) {
                break;
            }
            start = comma + 1;
        }
        return out;
    }
    return strings_member(object, key);
}

// True for empty text, so a caller that needs digits has to check the length as well.
bool is_hex(std::string_view text) {
    return std::ranges::all_of(text, [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// Takes 32 hex digits without dashes, or 36 characters with dashes at the four usual places. The
// version and variant digits aren't examined.
bool is_uuid(std::string_view text) {
    if (text.size() == 32) {
        return is_hex(text);
    }
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : std::isxdigit(static_cast<unsigned char>(text[i])) == 0) {
            return false;
        }
    }
    return true;
}

// Unpadded base64url of exactly 32 bytes is 43 characters of the URL alphabet.
bool is_raw_base64url_32(std::string_view text) {
    return text.size() == 43 && std::ranges::all_of(text, [](unsigned char c) {
               return std::isalnum(c) != 0 || c == '-' || c == '_';
           });
}

bool is_domain(std::string_view text) {
    // One trailing dot, the root of a full name, is dropped before the length is measured.
    if (!text.empty() && text.back() == '.') {
        text.remove_suffix(1);
    }
    if (text.empty() || text.size() > 253) {
        return false;
    }
    std::size_t start = 0;
    // The bound includes text.size() so that a dot at the end produces an empty label. "a.." loses
    // one dot above and is refused here because of the other.
    while (start <= text.size()) {
        std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            dot = text.size();
        }
        const std::string_view label = text.substr(start, dot - start);
        if (label.empty() || label.size() > 63 || !std::ranges::all_of(label, [](unsigned char c) {
                return std::isalnum(c) != 0 || c == '-' || c == '_';
            })) {
            return false;
        }
        start = dot + 1;
    }
    return true;
}

std::string unbracket(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    return std::string(text);
}

// Brackets are removed for the IP check only: "[::1]" passes, but "[example.com]" fails, as a
// bracket isn't valid in a domain label.
bool is_address(std::string_view text) {
    return is_ip_address(unbracket(text)) || is_domain(text);
}

std::optional<int> parse_number(std::string_view text, int max) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars() stops at the first character it can't use, so the end is compared to refuse
    // "80a". It takes a minus sign but no plus sign or leading space, hence the test for negative
    // values.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value < 0 ||
        value > max) {
        return std::nullopt;
    }
    return value;
}

bool is_cidr(std::string_view text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) {
        return false;
    }
    // inet_pton() needs a terminated string, which a view doesn't guarantee.
    const std::string address(text.substr(0, slash));
    std::array<unsigned char, 16> buffer{};
    int max_prefix = 0;
    if (inet_pton(AF_INET, address.c_str(), buffer.data()) == 1) {
        max_prefix = 32;
    } else if (inet_pton(AF_INET6, address.c_str(), buffer.data()) == 1) {
        max_prefix = 128;
    } else {
        return false;
    }
    return parse_number(text.substr(slash + 1), max_prefix).has_value();
}

int port_value(const Json& value, std::string_view what) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 65535) {
        return static_cast<int>(value.get<std::uint64_t>());
    }
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        // Tested before parsing so that "80-90" or "80,443" gets its own message instead of the
        // general one below.
        if (text.find_first_of("-,") != std::string::npos) {
            reject(
                fmt::format("{}: port ranges are not supported by the fake core: {}", what, text));
        }
        if (const auto number = parse_number(text, 65535)) {
            return *number;
        }
    }
    reject(fmt::format("{}: invalid port: {}", what, value.dump()));
}

// Turns "80, 443,1000-2000" into {80,80}, {443,443} and {1000,2000}. A plain number gives a range
// of one port.
std::vector<PortRange> port_list(const Json& value) {
    std::vector<PortRange> out;
    auto add = [&](std::string_view item) {
        const std::size_t dash = item.find('-');
        // Without a dash, substr() takes the whole item. An empty item fails to parse, so "80," is
        // rejected, as is "-5" for its missing start.
        const auto from = parse_number(item.substr(0, dash), 65535);
        const auto to =
            dash == std::string_view::npos ? from : parse_number(item.substr(dash + 1), 65535);
        if (!from || !to || *from > *to) {
            reject(fmt::format("invalid port range: {}", item));
        }
        out.push_back({*from, *to});
    };
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 65535) {
        const int port = static_cast<int>(value.get<std::uint64_t>());
        out.push_back({port, port});
    } else if (value.is_string()) {
        const std::string text = value.get<std::string>();
        std::size_t start = 0;
        while (true) {
            const std::size_t comma = text.find(',', start);
            std::string item = text.substr(start, comma - start);
            std::erase(item, ' ');
            add(item);
            if (comma == std::string::npos) {
                break;
            }
            start = comma + 1;
        }
    } else {
        reject(fmt::format("invalid port range: {}", value.dump()));
    }
    return out;
}

std::optional<std::pair<std::string, int>> split_host_port(std::string_view text) {
    // The last colon separates the port, so "[::1]:443" gives "::1" and 443. The host may be
    // empty: ":80" is accepted.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
        if (host.size() < 2 || host.front() != '[' || host.back() != ']') {
            return std::nullopt;  // an IPv6 address needs its brackets here
        }
    }
    const auto port = parse_number(text.substr(colon + 1), 65535);
    if (!port) {
        return std::nullopt;
    }
    return std::pair{unbracket(host), *port};
}

bool is_ip_address(std::string_view text) {
    const std::string address(text);
    std::array<unsigned char, 16> buffer{};
    return inet_pton(AF_INET, address.c_str(), buffer.data()) == 1 ||
           inet_pton(AF_INET6, address.c_str(), buffer.data()) == 1;
}

// An address of the other family is never contained, and a network without a prefix matches only
// itself.
bool cidr_contains(std::string_view cidr, std::string_view address) {
    const std::size_t slash = cidr.find('/');
    const std::string network(cidr.substr(0, slash));
    const std::string host(address);
    std::array<unsigned char, 16> net{};
    std::array<unsigned char, 16> ip{};
    int bits = 0;
    if (inet_pton(AF_INET, network.c_str(), net.data()) == 1) {
        if (inet_pton(AF_INET, host.c_str(), ip.data()) != 1) {
            return false;
        }
        bits = 32;
    } else if (inet_pton(AF_INET6, network.c_str(), net.data()) == 1) {
        if (inet_pton(AF_INET6, host.c_str(), ip.data()) != 1) {
            return false;
        }
        bits = 128;
    } else {
        return false;
    }
    if (slash != std::string_view::npos) {
        // bits goes in as the family's upper limit and comes out as the prefix length; -1 marks a
        // prefix that can't be parsed or is too long.
        bits = parse_number(cidr.substr(slash + 1), bits).value_or(-1);
        if (bits < 0) {
            return false;
        }
    }
    for (int i = 0; i < bits; ++i) {
        const int mask = 0x80 >> (i % 8);
        if ((net[i / 8] & mask) != (ip[i / 8] & mask)) {
            return false;
        }
    }
    return true;
}

}  // namespace zilvo::fake_core
