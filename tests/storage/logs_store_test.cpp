#include "storage/logs_store.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "support/regex.hpp"

namespace zilvo::logs_store {
namespace {

struct Case {
    const char* input;
    const char* expected;
};

TEST(Redaction, Table) {
    const Case cases[] = {
        {"", ""},
        {"nothing to hide here", "nothing to hide here"},
        // Sensitive URLs go whole, up to white space, quotes or angle brackets.
        {"see https://app.zilvo.example/api/app/profile/abc?x=1 now", "see [REDACTED_URL] now"},
        {"HTTP://x.example/SUBSCRIPTION/1\"tail", "[REDACTED_URL]\"tail"},
        {"<https://x.example/a?ProfileToken=1>", "<[REDACTED_URL]>"},
        {"https://x.example/?token=abc'", "[REDACTED_URL]'"},
        // Credentials in a URL.
        {"HTTPS://user:pa55@host.example/path", "HTTPS://[REDACTED]@host.example/path"},
        {"https://user@host.example/path", "https://user@host.example/path"},
        // Secret fields keep their key and always write "=".
        {"profile_token: abc", "profile_token=[REDACTED]"},
        {"Profile-Token=abc,rest", "Profile-Token=[REDACTED],rest"},
        {"profiletoken = 'abc' x", "profiletoken=[REDACTED]' x"},
        {"TOKEN=abc}", "TOKEN=[REDACTED]}"},
        {"password:abc passwd=def", "password=[REDACTED] passwd=[REDACTED]"},
        {"secret=\"s3\"", "secret=[REDACTED]\""},
        {"access_token=abc", "access_token=abc"},
        {"access-token=abc", "access-token=[REDACTED]"},
        // Mended shapes: a bearer or basic credential and a JSON member lose their value.
        {"authorization: Bearer eyJhbGciOi.abc", "authorization=[REDACTED]"},
        {"Authorization=basic dXNlcjpwYXNz end", "Authorization=[REDACTED] end"},
        {R"({"password":"x","ok":1})", R"({"password":"[REDACTED]","ok":1})"},
        {R"({"deviceCredential" : "c\"d","ok":1})",
         R"({"deviceCredential":"[REDACTED_DEVICE]","ok":1})"},
        // Device identifier fields.
        {"installation_id=0123abcd", "installation_id=[REDACTED_DEVICE]"},
        {"fingerprintHash: fp_v2:abc", "fingerprintHash=[REDACTED_DEVICE]"},
        {"fingerprint-hash=1 Device-Public-Key=2",
         "fingerprint-hash=[REDACTED_DEVICE] Device-Public-Key=[REDACTED_DEVICE]"},
        {"devicecredential=z", "devicecredential=[REDACTED_DEVICE]"},
        // UUIDs as whole words only.
        {"id 0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9.", "id [REDACTED_UUID]."},
        {"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9a", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9a"},
        // Unicode white space ends a value; a Cyrillic letter joins a word.
        {"token=abc\u00a0next", "token=[REDACTED]\u00a0next"},
        {"ятокен token=1", "ятокен token=[REDACTED]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LogsStore::redact_text(c.input), c.expected) << c.input;
    }
}

TEST(Redaction, RedactedJsonDocumentStillParses) {
    const std::string document =
        R"({"deviceCredential":"dc","nested":{"token":"t","password":"p"},)"
        R"("installationId":"0123456789abcdef0123456789abcdef","msg":"authorization: Bearer x"})";
    const std::string redacted = LogsStore::redact_text(document);
    auto parsed = nlohmann::json::parse(redacted, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << redacted;
    EXPECT_EQ(parsed["nested"]["token"], "[REDACTED]");
    EXPECT_EQ(parsed["deviceCredential"], "[REDACTED_DEVICE]");
    EXPECT_EQ(redacted.find("dc\""), std::string::npos);
}

TEST(Redaction, ExtendedFormsCloseTheGapsOfThePlainForms) {
    const Case cases[] = {
        // A member's string value that takes in the next field takes in that field's value too.
        {R"(token":", passwd="hunter2)", R"(token":"[REDACTED])"},
        {R"({"token":", passwd="hunter2"})", R"({"token":"[REDACTED]"})"},
        {R"({"token":", "fingerprint": "f1"})",
         R"({"token":"[REDACTED]"fingerprint":"[REDACTED_DEVICE]"})"},
        // A quoted value goes up to its closing quote; one without an end goes to the end.
        {R"(password="p w")", R"(password=[REDACTED]")"},
        {R"(secret='a\'b c' x)", R"(secret=[REDACTED]' x)"},
        {R"(token="no end in sight)", "token=[REDACTED]"},
        {R"(password="")", R"(password="")"},
        // Members whose value is not a string, and a body cut off inside a value.
        {R"({"token":12345,"ok":1})", R"({"token":"[REDACTED]","ok":1})"},
        {R"({"secret": true})", R"({"secret":"[REDACTED]"})"},
        {R"({"password":{"a":"}","b":[1]},"ok":1})", R"({"password":"[REDACTED]","ok":1})"},
        {R"({"fingerprint":[1,2],"ok":1})", R"({"fingerprint":"[REDACTED_DEVICE]","ok":1})"},
        {R"({"token":"abc)", R"({"token":"[REDACTED])"},
        {R"({"token":{"a":1)", R"({"token":"[REDACTED])"},
        // A credential after any authorization scheme.
        {"Authorization: Token abc123", "Authorization=[REDACTED]"},
        {"proxy-authorization=Digest xyz, next", "proxy-authorization=[REDACTED], next"},
        {"token: Bearer x y", "token=[REDACTED] y"},
        // A key standing as another key's value.
        {"passwd= password: x", "passwd=[REDACTED]"},
        {"passwd= fingerprint : x tail", "passwd=[REDACTED] tail"},
        {R"({"password":"token":"x"})", R"({"password":"[REDACTED]"})"},
        // A key inside a plain value or credential whose own value takes in the next word.
        {"authorization: eer authorization=Basic hunter2 tail", "authorization=[REDACTED] tail"},
        {"token=authorization:Bearer hunter2 tail", "token=[REDACTED] tail"},
        {"token=passwd=Basic hunter2 tail", "token=[REDACTED] tail"},
        {"Authorization: Basic x=token=Bearer hunter2", "Authorization=[REDACTED]"},
        {"token=a=Basic hunter2", "token=[REDACTED] hunter2"},
        {R"(token":  authorization=Basic hunter2 tail)", R"(token":"[REDACTED]" tail)"},
        {R"({"authorization": Bearer hunter2, "ok":1})",
         R"({"authorization":"[REDACTED]", "ok":1})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LogsStore::redact_text(c.input), c.expected) << c.input;
    }
}

// The five replacements exactly as written, without any of the extended forms.
std::string plain_passes(std::string text) {
    struct Pass {
        const char* pattern;
        const char* replacement;
    };
    static const Pass passes[] = {
        {R"((?i)https?://[^\s"'<>]*(?:/api/app/profile/|subscription|profileToken=|token=)[^\s"'<>]*)",
         "[REDACTED_URL]"},
        {R"((?i)(?P<scheme>https?://)[^/\s"'<>:@]+:[^@\s"'<>/]+@)", "${scheme}[REDACTED]@"},
        {R"((?i)(?P<key>\b(?:profile[_-]?token|token|password|passwd|secret|authorization)\b)\s*[:=]\s*["']?[^"',\s}]+)",
         "${key}=[REDACTED]"},
        {R"((?i)(?P<key>\b(?:device[_-]?credential|installation[_-]?id|fingerprint(?:[_-]?hash)?|device[_-]?public[_-]?key)\b)\s*[:=]\s*["']?[^"',\s}]+)",
         "${key}=[REDACTED_DEVICE]"},
        {R"(\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b)",
         "[REDACTED_UUID]"},
    };
    for (const Pass& pass : passes) {
        text = *regex::Regex::compile(pass.pattern)->replace_all(text, pass.replacement);
    }
    return text;
}

// Texts made of keys, separators, quotes, brackets and secret words "Q<n>X": any secret that the
// plain replacements hide must stay hidden.
TEST(Redaction, HidesEverySecretThatThePlainReplacementsHide) {
    const std::vector<std::string> pieces = {"token",
                                             "password",
                                             "passwd",
                                             "secret",
                                             "Authorization",
                                             "profile-token",
                                             "fingerprint",
                                             "installation_id",
                                             "device-credential",
                                             "=",
                                             ":",
                                             " = ",
                                             ": ",
                                             "\":",
                                             "\": ",
                                             "\"",
                                             "'",
                                             " ",
                                             ",",
                                             "}",
                                             "{",
                                             "[",
                                             "]",
                                             "\\",
                                             "-",
                                             "\n",
                                             "Bearer",
                                             "Token",
                                             "ok",
                                             "http://",
                                             "u:p@",
                                             "/api/app/profile/"};
    std::mt19937 random(20261215);
    for (int round = 0; round < 4000; ++round) {
        std::string text;
        std::vector<std::string> secrets;
        const int length = 3 + static_cast<int>(random() % 12);
        for (int i = 0; i < length; ++i) {
            if (random() % 4 == 0) {
                secrets.push_back("Q" + std::to_string(secrets.size()) + "X");
                text += secrets.back();
            } else {
                text += pieces[random() % pieces.size()];
            }
        }
        const std::string plain = plain_passes(text);
        const std::string redacted = LogsStore::redact_text(text);
        for (const std::string& secret : secrets) {
            if (plain.find(secret) == std::string::npos) {
                EXPECT_EQ(redacted.find(secret), std::string::npos)
                    << text << "\n plain: " << plain << "\n redacted: " << redacted;
            }
        }
    }
}

std::string repeated(std::string_view piece, std::size_t total) {
    std::string out;
    out.reserve(total + piece.size());
    while (out.size() < total) {
        out += piece;
    }
    return out;
}

TEST(Redaction, LongInputsKeepLaterSecretsOut) {
    for (const std::size_t size : {std::size_t{1} << 20, std::size_t{5} << 20}) {
        const std::string filler(size, 'A');
        const std::string tokens = repeated("token=", size);
        const std::string schemes = repeated("http://", size);
        struct LongCase {
            std::string input;
            std::string expected;
        };
        const LongCase cases[] = {
            {R"({"token":")" + filler + R"(","password":"hunter2"})",
             R"({"token":"[REDACTED]","password":"[REDACTED]"})"},
            {R"({"secret":")" + repeated("\\\"", size) + R"(","password":"hunter2"})",
             R"({"secret":"[REDACTED]","password":"[REDACTED]"})"},
            {"see https://x.example/" + filler + " passwd=hunter2",
             "see https://x.example/" + filler + " passwd=[REDACTED]"},
            {tokens + ", passwd=hunter2", "token=[REDACTED], passwd=[REDACTED]"},
            {schemes + " secret=hunter2", schemes + " secret=[REDACTED]"},
            {"password=" + std::string(size, ' ') + "hunter2", "password=[REDACTED]"},
        };
        for (const LongCase& c : cases) {
            const std::string redacted = LogsStore::redact_text(c.input);
            EXPECT_EQ(redacted.find("hunter2"), std::string::npos) << c.input.substr(0, 40);
            EXPECT_TRUE(redacted == c.expected)
                << c.input.substr(0, 40) << " gave " << redacted.substr(0, 80);
        }
    }
}

// PCRE2's interpreter, which runs when the JIT cannot, gives the JIT's results also where an
// invalid UTF-8 sequence stands just after a key.
TEST(Redaction, InvalidUtf8AfterAKeyGivesTheSameResultWithoutTheJit) {
    const Case cases[] = {
        {"Authorization=\"Authorization\xff"
         "Authorization=\"hunter2",
         "Authorization=[REDACTED]"},
        {"token=\"token\xff"
         "token=\"hunter2",
         "token=[REDACTED]"},
        {"token=passwd=basic\xff"
         "x hunter2",
         "token=[REDACTED] hunter2"},
        // An ill-formed byte is read as U+FFFD, so the value after it is still a value.
        {"password=\xff"
         "hunter2",
         "password=[REDACTED]"},
        {"{\"token\":\"\xff"
         "hunter2\"}",
         "{\"token\":\"[REDACTED]\"}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LogsStore::redact_text(c.input), c.expected) << c.input;
        regex::set_thread_match_limit(1u << 30);
        EXPECT_EQ(LogsStore::redact_text(c.input), c.expected) << c.input << " without the JIT";
        regex::set_thread_match_limit(0);
    }
}

// Whatever pass gives up, the text it could not finish never comes back.
TEST(Redaction, AFailedMatchGivesTheMarkerInsteadOfTheText) {
    const std::string text =
        "GET https://h.example/x?token=1 as https://u:p@h.example/ password=hunter2 "
        R"({"fingerprint":"f1"} 0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9)";
    const std::string full = LogsStore::redact_text(text);
    bool failed_once = false;
    for (std::uint32_t limit = 1; limit <= 400; ++limit) {
        regex::set_thread_match_limit(limit);
        const std::string redacted = LogsStore::redact_text(text);
        regex::set_thread_match_limit(0);
        if (redacted == "[REDACTED]") {
            failed_once = true;
        } else {
            EXPECT_EQ(redacted, full) << "limit " << limit;
        }
    }
    EXPECT_TRUE(failed_once);
    EXPECT_EQ(LogsStore::redact_text(text), full);
}

}  // namespace
}  // namespace zilvo::logs_store
