/*
 * Checks single hex digits and whole decimal numbers, mostly at the edges where a parser could
 * accept too much. Both tests run through tables of input and expected result.
 */
#include "support/digits.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zilvo::digits {
namespace {

TEST(Digits, HexValueOfEitherCase) {
    const std::string all = "0123456789abcdefABCDEF";
    const std::vector<int> values{0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                  11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(hex_value(all[i]), values[i]) << all[i];
    }
    // Most of these are direct neighbours of the valid ranges, such as "/" before "0" and ":"
    // after "9". The explicit length 10 keeps the final NUL in the string.
    for (const char c : std::string("gG/:@`xX \0", 10)) {
        EXPECT_EQ(hex_value(c), -1) << static_cast<int>(c);
    }
}

TEST(Digits, DecimalNumbersUpToTheirBound) {
    struct Case {
        std::string text;
        std::uint64_t max;
        std::optional<std::uint64_t> value;
    };
    // One plus sign and leading zeros are allowed, and the bound itself is included.
    // 18446744073709551616 is 2^64, which would wrap to 0 in 64 bits, so overflow must be noticed.
    const std::vector<Case> cases{
        {"0", 255, 0},
        {"+7", 255, 7},
        {"00255", 255, 255},
        {"256", 255, std::nullopt},
        {"4294967295", UINT32_MAX, UINT32_MAX},
        {"4294967296", UINT32_MAX, std::nullopt},
        {"18446744073709551615", UINT64_MAX, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, std::nullopt},
        {"99999999999999999999999", UINT64_MAX, std::nullopt},
        {"5", 3, std::nullopt},
        {"", 255, std::nullopt},
        {"+", 255, std::nullopt},
        {"++1", 255, std::nullopt},
        {"-1", 255, std::nullopt},
        {" 1", 255, std::nullopt},
        {"1 ", 255, std::nullopt},
        {"1.0", 255, std::nullopt},
        {"0x10", 255, std::nullopt},
        {"\xd9\xa3", 255, std::nullopt},  // ARABIC-INDIC DIGIT THREE
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_decimal(c.text, c.max), c.value) << '"' << c.text << "\" up to " << c.max;
    }
}

}  // namespace
}  // namespace zilvo::digits
