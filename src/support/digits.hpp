#pragma once

// Digits read from text: a hexadecimal digit's value, and an unsigned decimal number as the
// readers of header values, octets and build numbers take it. Header-only, so the Windows build
// has it wherever its users are.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zilvo::digits {

// The value of one hexadecimal digit of either case; -1 for any other character.
constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// An optional "+", then one or more ASCII digits and nothing else, of at most `max`; none
// otherwise (leading zeros are fine, a value past `max` is refused rather than wrapped).
constexpr std::optional<std::uint64_t> parse_decimal(std::string_view text,
                                                     std::uint64_t max = UINT64_MAX) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (digit > max || number > (max - digit) / 10) {
            return std::nullopt;
        }
        number = number * 10 + digit;
    }
    return number;
}

}  // namespace zilvo::digits
