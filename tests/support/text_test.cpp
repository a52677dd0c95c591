#include "support/text.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

// GCC 12 reports a false -Wrestrict for a literal + std::string when optimising (GCC bug 105329).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace zilvo::text {
namespace {

constexpr std::string_view fffd = "\xEF\xBF\xBD";

std::string rep(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out.append(fffd);
    }
    return out;
}

struct LossyCase {
    std::string_view name;
    std::string_view bytes;
    std::string expected;
};

void PrintTo(const LossyCase& c, std::ostream* os) {
    *os << c.name;
}

class LossyDecode : public ::testing::TestWithParam<LossyCase> {};

TEST_P(LossyDecode, ReplacesEachMaximalSubpartOnce) {
    const auto& c = GetParam();
    EXPECT_EQ(from_utf8_lossy(c.bytes), c.expected);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.expected);
    EXPECT_TRUE(is_valid_utf8(from_utf8_lossy(c.bytes)));
}

// Bytes written out so the intent of each case stays visible.
INSTANTIATE_TEST_SUITE_P(
    Table, LossyDecode,
    ::testing::Values(LossyCase{"ascii", "plain text", "plain text"},
                      LossyCase{"cyrillic", "\xD0\x9F\xD1\x80\xD0\xB8", "\xD0\x9F\xD1\x80\xD0\xB8"},
                      LossyCase{"emoji", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
                      LossyCase{"bom kept", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
                      LossyCase{"highest scalar", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
                      // The example of the Unicode standard's chapter 3 (U+FFFD substitution of
                      // maximal subparts): 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
                      LossyCase{"standard example",
                                "a\xF1\x80\x80\xE1\x80\xC2"
                                "b\x80"
                                "c\x80\xBF"
                                "d",
                                "a" + rep(3) + "b" + rep(1) + "c" + rep(2) + "d"},
                      LossyCase{"lone continuation", "\x80", rep(1)},
                      LossyCase{"two continuations", "\x80\xBF", rep(2)},
                      LossyCase{"overlong two bytes", "\xC0\xAF", rep(2)},
                      LossyCase{"overlong C1", "\xC1\xBF", rep(2)},
                      LossyCase{"overlong three bytes", "\xE0\x80\xAF", rep(3)},
                      LossyCase{"overlong four bytes", "\xF0\x80\x80\xAF", rep(4)},
                      LossyCase{"surrogate", "\xED\xA0\x80", rep(3)},
                      LossyCase{"above U+10FFFF", "\xF4\x90\x80\x80", rep(4)},
                      LossyCase{"F5 lead", "\xF5\x80\x80\x80", rep(4)},
                      LossyCase{"FE and FF", "\xFE\xFF", rep(2)},
                      LossyCase{"truncated at end", "ab\xF0\x9F\x98", "ab" + rep(1)},
                      LossyCase{"truncated three-byte at end", "\xE2\x82", rep(1)},
                      LossyCase{"truncated before ascii",
                                "\xF0\x9F\x98"
                                "A",
                                rep(1) + "A"},
                      LossyCase{"truncated before lead", "\xC2\xC2\xA9", rep(1) + "\xC2\xA9"},
                      LossyCase{"truncated then valid four", "\xE1\x80\xF0\x9F\x98\x80",
                                rep(1) + "\xF0\x9F\x98\x80"},
                      LossyCase{"E0 with lowest valid second", "\xE0\xA0\x80", "\xE0\xA0\x80"},
                      LossyCase{"ED with highest valid second", "\xED\x9F\xBF", "\xED\x9F\xBF"},
                      LossyCase{"nul kept", std::string_view("a\0b", 3), std::string("a\0b", 3)}),
    [](const auto& info) {
        std::string name(info.param.name);
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) {
                c = '_';
            }
        }
        return name;
    });

TEST(TextCase, FullMappingChangesLength) {
    EXPECT_EQ(to_upper("straße"), "STRASSE");
    EXPECT_EQ(to_upper("ß"), "SS");
    EXPECT_EQ(to_upper("ﬁ"), "FI");
    EXPECT_EQ(to_lower("İ"), "i\xCC\x87");  // dotted capital I: i and combining dot above
    EXPECT_EQ(to_lower("ΣΑΣ"), "σας");      // final sigma
    EXPECT_EQ(to_lower("ПРИВЕТ, Мир"), "привет, мир");
    EXPECT_EQ(to_lower("АВТОВЫБОР Auto"), "автовыбор auto");
    EXPECT_EQ(to_upper("ok"), "OK");
    EXPECT_EQ(to_lower(""), "");
}

TEST(TextCase, RootLocaleHasNoTurkishRules) {
    EXPECT_EQ(to_lower("I"), "i");
    EXPECT_EQ(to_upper("i"), "I");
}

TEST(TextCase, IllFormedInputIsMadeValidFirst) {
    EXPECT_EQ(to_lower("\xD0\x9F\xFF"), "\xD0\xBF" + rep(1));
    EXPECT_EQ(to_upper("a\xFF"), "A" + rep(1));
}

TEST(TextCase, UpperFirstMapsOnlyTheFirstCharacter) {
    EXPECT_EQ(upper_first("ßig"), "SSig");
    EXPECT_EQ(upper_first("яндекс браузер"), "Яндекс браузер");
    EXPECT_EQ(upper_first("tELEGRAM"), "TELEGRAM");
    EXPECT_EQ(upper_first(""), "");
    EXPECT_EQ(ascii_lower("VLESS-Ш"), "vless-Ш");
}

TEST(TextTrim, RemovesUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim(" \t\n\v\f\r tok \r\n"), "tok");
    // NBSP, NEL, ideographic space, line separator, en quad.
    EXPECT_EQ(trim("\xC2\xA0\xC2\x85\xE3\x80\x80x y\xE2\x80\xA8\xE2\x80\x80"), "x y");
    // Zero-width space and the byte-order mark are not White_Space.
    EXPECT_EQ(trim("\xE2\x80\x8Bx\xEF\xBB\xBF"), "\xE2\x80\x8Bx\xEF\xBB\xBF");
    EXPECT_EQ(trim(" \xC2\xA0 "), "");
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(trim_start("  a b  "), "a b  ");
    EXPECT_EQ(trim_end("  a b  "), "  a b");
    EXPECT_EQ(trim_end("a\xE3\x80\x80"), "a");
}

TEST(TextTrim, StopsAtIllFormedBytes) {
    EXPECT_EQ(trim(" \xFF "), "\xFF");
    EXPECT_EQ(trim_end("x\xA0"), "x\xA0") << "a stray A0 byte is not NBSP";
}

TEST(TextChars, CountsAndCutsByCodePoint) {
    EXPECT_EQ(char_count("Привет😀"), 7u);
    EXPECT_EQ(char_count(""), 0u);
    EXPECT_EQ(first_chars("Привет😀", 3), "При");
    EXPECT_EQ(first_chars("Привет😀", 7), "Привет😀");
    EXPECT_EQ(first_chars("Привет😀", 400), "Привет😀");
    EXPECT_EQ(first_chars("abc", 0), "");
    EXPECT_EQ(last_chars("ab😀Ж", 2), "😀Ж");
    EXPECT_EQ(last_chars("ab", 5), "ab");
    EXPECT_EQ(last_chars("ab", 0), "");
    EXPECT_EQ(is_white_space(U'\u3000'), true);
    EXPECT_EQ(is_white_space(U'x'), false);
}

TEST(TextPercent, DecodesOnlyCompleteEscapes) {
    EXPECT_EQ(percent_decode("%41%2x%%25%4"), "A%2x%%%4");
    EXPECT_EQ(percent_decode("%d0%9F"), "\xD0\x9F");
    EXPECT_EQ(percent_decode("%"), "%");
    EXPECT_EQ(percent_decode("a+b"), "a+b") << "plus is form decoding's business";
}

TEST(TextForm, EncodesLikeTheFormSerializer) {
    EXPECT_EQ(form_encode("a b&c=d/é*-._~!'()"), "a+b%26c%3Dd%2F%C3%A9*-._%7E%21%27%28%29");
    EXPECT_EQ(form_encode("fp_v2:ab"), "fp_v2%3Aab");
    EXPECT_EQ(form_encode("Мой ПК"), "%D0%9C%D0%BE%D0%B9+%D0%9F%D0%9A");
    EXPECT_EQ(form_encode_pairs({{"a", "1 2"}, {"b", ""}, {"", "+"}}), "a=1+2&b=&=%2B");
    EXPECT_EQ(form_encode_pairs({}), "");
}

TEST(TextForm, DecodesPairsInOrder) {
    const std::vector<Pair> expected{{"a", "1"}, {"b", ""}, {"", "x"}, {"a", "2=3"}, {"c", "п +"}};
    EXPECT_EQ(form_decode_pairs("a=1&&b&=x&a=2=3&c=%D0%BF+%2B&"), expected);
    EXPECT_TRUE(form_decode_pairs("").empty());
    EXPECT_TRUE(form_decode_pairs("&&").empty());
}

TEST(TextForm, DecodesOneComponent) {
    EXPECT_EQ(form_decode("%2B+%25"), "+ %") << "decoded bytes are not read again";
    EXPECT_EQ(form_decode("100%+%zz%4"), "100% %zz%4");
    EXPECT_EQ(form_decode("%F0%9F%87%A9%F0%9F%87%AA+DE"), "🇩🇪 DE");
    EXPECT_EQ(form_decode("%FF%D0"), rep(2));
    for (const auto& pair : form_decode_pairs("%FF=%C3")) {
        EXPECT_EQ(pair.first, rep(1));
        EXPECT_EQ(pair.second, rep(1));
    }
}

TEST(TextForm, RoundTrips) {
    const std::vector<Pair> pairs{{"device_name", "Рабочий ПК & co"}, {"x", "a=b+c%"}};
    EXPECT_EQ(form_decode_pairs(form_encode_pairs(pairs)), pairs);
}

}  // namespace
}  // namespace zilvo::text
