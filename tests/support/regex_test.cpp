#include "support/regex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zilvo::regex {
namespace {

Regex compiled(std::string_view pattern, Options options = {}) {
    auto regex = Regex::compile(pattern, options);
    EXPECT_TRUE(regex.has_value()) << pattern << ": " << regex.error().display();
    return std::move(regex).value();
}

bool matches(std::string_view pattern, std::string_view subject, Options options = {}) {
    auto result = compiled(pattern, options).is_match(subject);
    EXPECT_TRUE(result.has_value());
    return result.value_or(false);
}

struct MatchCase {
    std::string pattern;
    std::string subject;
    bool expected;
};

void check_table(const std::vector<MatchCase>& cases, Options options = {}) {
    for (const auto& c : cases) {
        EXPECT_EQ(matches(c.pattern, c.subject, options), c.expected)
            << c.pattern << " on \"" << c.subject << "\"";
    }
}

TEST(Regex, CaseInsensitiveByFlagOrOption) {
    check_table({
        {"(?i)token", "TOKEN", true},
        {"(?i)token", "ToKeN", true},
        {"token", "TOKEN", false},
        {"(?i)привет", "ПРИВЕТ", true},
        {"(?i)k", "\u212A", true},  // the Kelvin sign folds to k
    });
    check_table({{"token", "ToKeN", true}, {"ПРИВЕТ", "привет", true}},
                Options{.case_insensitive = true});
}

TEST(Regex, WhiteSpaceIsUnicodes) {
    check_table({
        {"^a\\sb$", "a b", true},
        {"^a\\sb$", "a\u00A0b", true},   // no-break space
        {"^a\\sb$", "a\u2003b", true},   // em space
        {"^a\\sb$", "a\u3000b", true},   // ideographic space
        {"^a\\sb$", "a\u0085b", true},   // next line
        {"^a\\sb$", "a\u180Eb", false},  // Mongolian vowel separator: no longer white space
        {"^a\\sb$", "a\u200Bb", false},  // zero-width space
        {"^[^\\s\"]+$", "a\u00A0b", false},
        {"^[^\\s\"]+$", "ab", true},
        {"^a\\Sb$", "a\u00A0b", false},
        {"^a\\Sb$", "a-b", true},
    });
}

TEST(Regex, WordBoundariesAreUnicodes) {
    check_table({
        {"\\btoken\\b", "access-token", true},
        {"\\btoken\\b", "(token)", true},
        {"\\btoken\\b", "access_token", false},
        {"\\btoken\\b", "123token", false},
        {"\\btoken\\b", "ключtoken", false},     // a Cyrillic letter is a word character
        {"\\btoken\\b", "token\u0301", false},   // so is a combining mark
        {"\\btoken\\b", "token\u203Fx", false},  // and connector punctuation
        {"\\btoken\\b", "token\u00B2", true},    // a superscript digit is not
        {"\\bслово\\b", "одно слово!", true},
        {"\\Bok", "took", true},
        {"\\Bok", "ok", false},
        {"^\\w+$", "nai\u0308ve", true},
        {"^[\\w-]+$", "a_b-ц", true},
        {"^\\W$", "\u0301", false},
        // Only real escapes change: an escaped backslash, a class and a literal span stay.
        {"^\\\\b$", "\\b", true},
        {"^[\\b]$", "\b", true},
        {"^\\Q\\b\\E$", "\\b", true},
        {"^[]\\w]+$", "]a", true},
    });
}

TEST(Regex, FindIsLeftmostFirstWithGroups) {
    auto regex = compiled("(?P<word>a|ab)(c)?");
    auto found = regex.find("xxabc");
    ASSERT_TRUE(found.has_value() && found->has_value());
    const Match& match = **found;
    EXPECT_EQ(match.whole, (Span{2, 3})) << "the first alternative wins, not the longest";
    ASSERT_EQ(match.groups.size(), 2u);
    EXPECT_EQ(match.groups[0], (Span{2, 3}));
    EXPECT_EQ(match.groups[1], std::nullopt);
    EXPECT_EQ(regex.group_number("word"), 1u);
    EXPECT_EQ(regex.group_number("none"), std::nullopt);

    auto later = regex.find("xxabc", 3);
    ASSERT_TRUE(later.has_value());
    EXPECT_FALSE(later->has_value());
}

// The replacement texts of the outgoing-text redaction, as written there.
TEST(Regex, ReplacesWithNamedGroupsAsWritten) {
    struct Case {
        std::string pattern;
        std::string replacement;
        std::string subject;
        std::string expected;
    };
    const std::string url =
        "(?i)https?://[^\\s\"'<>]*(?:/api/app/profile/|subscription|profileToken=|token=)"
        "[^\\s\"'<>]*";
    const std::string credentials = "(?i)(?P<scheme>https?://)[^/\\s\"'<>:@]+:[^@\\s\"'<>/]+@";
    const std::string secret =
        "(?i)(?P<key>\\b(?:profile[_-]?token|token|password|passwd|secret|authorization)\\b)"
        "\\s*[:=]\\s*[\"']?[^\"',\\s}]+";
    const std::string device =
        "(?i)(?P<key>\\b(?:device[_-]?credential|installation[_-]?id|fingerprint(?:[_-]?hash)?|"
        "device[_-]?public[_-]?key)\\b)\\s*[:=]\\s*[\"']?[^\"',\\s}]+";
    const std::string uuid =
        "\\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\\b";
    const std::vector<Case> cases = {
        {url, "[REDACTED_URL]", "GET https://h.example/api/app/profile/session?x=1 failed",
         "GET [REDACTED_URL] failed"},
        {url, "[REDACTED_URL]", "HTTPS://H.EXAMPLE/?ProfileToken=abc\"rest",
         "[REDACTED_URL]\"rest"},
        {url, "[REDACTED_URL]", "https://h.example/plain", "https://h.example/plain"},
        {credentials, "${scheme}[REDACTED]@", "see HTTP://user:pass@host/x",
         "see HTTP://[REDACTED]@host/x"},
        {credentials, "${scheme}[REDACTED]@", "https://user@host/", "https://user@host/"},
        {secret, "${key}=[REDACTED]", "Token: abc, next", "Token=[REDACTED], next"},
        {secret, "${key}=[REDACTED]", "password = 'hunter2' ok", "password=[REDACTED]' ok"},
        {secret, "${key}=[REDACTED]", "access_token=abc", "access_token=abc"},
        {secret, "${key}=[REDACTED]", "access-token=abc", "access-token=[REDACTED]"},
        {secret, "${key}=[REDACTED]", "{\"token\": \"abc\"}", "{\"token\": \"abc\"}"},
        {secret, "${key}=[REDACTED]", "Profile-Token=a secret:b",
         "Profile-Token=[REDACTED] secret=[REDACTED]"},
        {device, "${key}=[REDACTED_DEVICE]", "{Fingerprint_Hash: fp_v2:abc}",
         "{Fingerprint_Hash=[REDACTED_DEVICE]}"},
        {uuid, "[REDACTED_UUID]", "id 123e4567-E89B-12d3-a456-426614174000 end",
         "id [REDACTED_UUID] end"},
        {uuid, "[REDACTED_UUID]", "123e4567-e89b-12d3-a456-426614174000x",
         "123e4567-e89b-12d3-a456-426614174000x"},
        {uuid, "[REDACTED_UUID]", "", ""},
        // The other forms of group references.
        {"(?P<first>\\w+) (?P<second>\\w+)", "$second $first", "один два", "два один"},
        {"(\\w+)@", "${1}_at$$", "me@", "me_at$"},
        {"(a)|(b)", "[$1]", "ab", "[a][]"},
        // Invalid UTF-8 stays as it is and does not stop the replacement.
        {secret, "${key}=[REDACTED]", "tok\xff token=abc", "tok\xff token=[REDACTED]"},
    };
    for (const auto& c : cases) {
        auto replaced = compiled(c.pattern).replace_all(c.subject, c.replacement);
        ASSERT_TRUE(replaced.has_value()) << c.subject << ": " << replaced.error().display();
        EXPECT_EQ(*replaced, c.expected);
    }
}

TEST(Regex, ReplacementOutgrowingTheSubject) {
    const std::string subject(1000, 'a');
    auto replaced = compiled("a").replace_all(subject, std::string(100, 'b'));
    ASSERT_TRUE(replaced.has_value());
    EXPECT_EQ(*replaced, std::string(100'000, 'b'));
}

TEST(Regex, ErrorsCarryPcre2sMessage) {
    struct Case {
        std::string pattern;
        std::string display;
    };
    for (const Case& c : {
             Case{"(abc",
                  "regex: invalid pattern \"(abc\" at offset 4: missing closing parenthesis"},
             Case{"[z-a]",
                  "regex: invalid pattern \"[z-a]\" at offset 3: range out of order in character "
                  "class"},
         }) {
        auto regex = Regex::compile(c.pattern);
        ASSERT_FALSE(regex.has_value());
        EXPECT_EQ(regex.error().display(), c.display);
    }
    auto unknown = compiled("(?P<key>a)").replace_all("a", "${nope}");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_NE(unknown.error().display().find("regex: cannot replace with \"${nope}\""),
              std::string::npos);
}

TEST(Regex, MatchLimitOfTheThreadFailsMatchesAndIsRestored) {
    const Regex regex = compiled("(?i)(?<!\\w)(?:token|password)\\b\\s*+=");
    const std::string subject = "to tok tokens password = x";
    set_thread_match_limit(1);
    auto found = regex.find(subject);
    auto replaced = regex.replace_all(subject, "x");
    bool other_thread_ok = false;
    std::thread([&] { other_thread_ok = regex.find(subject).has_value(); }).join();
    set_thread_match_limit(0);
    ASSERT_FALSE(found.has_value());
    EXPECT_NE(found.error().message.find("match limit"), std::string::npos)
        << found.error().message;
    EXPECT_FALSE(replaced.has_value());
    EXPECT_TRUE(other_thread_ok);
    auto again = regex.find(subject);
    ASSERT_TRUE(again.has_value() && again->has_value());
    EXPECT_EQ((**again).whole, (Span{14, 24}));
}

TEST(Regex, OneCompiledPatternServesManyThreads) {
    const Regex regex = compiled("(?i)(?P<key>\\btoken\\b)\\s*[:=]\\s*[^\\s]+");
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&regex, &wrong, t] {
            for (int i = 0; i < 200; ++i) {
                const std::string value = std::to_string(t * 1000 + i);
                auto out = regex.replace_all("a TOKEN=" + value + " b", "$key=x");
                if (!out || *out != "a TOKEN=x b") {
                    ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace zilvo::regex
