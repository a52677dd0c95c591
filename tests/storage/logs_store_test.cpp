#include "storage/logs_store.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

}  // namespace
}  // namespace zilvo::logs_store
