/*
 * Checks the records of the sign-in exchange: the step that is read in, the service's answer, the
 * answer that is written out, the retry delay, and the memory of cancelled and completed flows.
 * Input is parsed strictly, and a step yields the key by which its flow is known. The credential
 * is read from an answer but kept out of the written form. The flow state ties these together,
 * because cancelling compares that key with the flow that completed.
 */
#include "service/auth_records.hpp"

#include <gtest/gtest.h>

namespace zilvo::auth_commands {
namespace {

using Action = AuthInput::Action;

TEST(AuthInputReading, ReadsEachStep) {
    struct Case {
        const char* json;
        Action action;
        const char* key;
    };
    // The flow key is the selector for status and cancel, the attempt for code and cancel_code,
    // and empty for start. It is taken untrimmed, as " a " shows. Members that the step does not
    // use are skipped even when their type is wrong, such as the numeric code in a status step.
    const Case cases[] = {
        {R"({"action":"start"})", Action::Start, ""},
        {R"({"extra":[1,{}],"action":"start"})", Action::Start, ""},
        {R"({"secret":"s","action":"status","selector":"sel"})", Action::Status, "sel"},
        {R"({"action":"status","selector":"","secret":"","code":5})", Action::Status, ""},
        {R"({"action":"code","code":"123456","attempt":"a-1"})", Action::Code, "a-1"},
        {R"({"action":"cancel","selector":"sel","secret":"s"})", Action::Cancel, "sel"},
        {R"({"action":"cancel_code","attempt":" a "})", Action::CancelCode, " a "},
    };
    for (const Case& c : cases) {
        auto input = read_auth_input(c.json);
        ASSERT_TRUE(input) << c.json << ": " << input.error();
        EXPECT_EQ(input->action, c.action) << c.json;
        EXPECT_EQ(input->flow_key(), c.key) << c.json;
    }
    // The table compares just the action and the key, so the remaining two fields are checked
    // here.
    auto code = read_auth_input(R"({"action":"code","code":"123456","attempt":"a-1"})");
    EXPECT_EQ(code->code, "123456");
    auto status = read_auth_input(R"({"action":"status","selector":"x","secret":"y"})");
    EXPECT_EQ(status->secret, "y");
}

TEST(AuthInputReading, RefusesMalformedSteps) {
    // A repeated member is refused instead of one value winning, and a member the step needs must
    // be present and a string. Action names are matched by case, and text after the closing brace
    // spoils the whole input.
    for (const char* json : {
             R"({})",
             R"({"action":null})",
             R"({"action":"STATUS","selector":"s","secret":"x"})",
             R"({"action":"login"})",
             R"({"action":"start","action":"start"})",
             R"({"action":"status","selector":"s"})",
             R"({"action":"status","selector":"s","secret":"x","secret":"y"})",
             R"({"action":"status","selector":5,"secret":"x"})",
             R"({"action":"code","code":"1"})",
             R"({"action":"cancel_code","attempt":null})",
             R"(["start"])",
             R"({"action":"start"} x)",
         }) {
        EXPECT_FALSE(read_auth_input(json)) << json;
    }
}

TEST(AuthResponseReading, TakesTheLoginAnswerAsSent) {
    auto full = parse_auth_response(
        R"({"login":{"status":"authenticated","selector":"s","secret":"x","expiresAt":"t",)"
        R"("telegramUrl":"https://t.me/zilvo_vpn_bot","websiteUrl":"w","pollAfterMs":2000,)"
        R"("retryAfter":null,"credential":"cred","profile":{"not":"a profile"},"new":1},"other":2})");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->status, "authenticated");
    EXPECT_EQ(full->selector, "s");
    EXPECT_EQ(full->telegram_url, "https://t.me/zilvo_vpn_bot");
    EXPECT_EQ(full->poll_after_ms, 2000u);
    EXPECT_FALSE(full->retry_after);
    EXPECT_EQ(full->credential, "cred");
    // The profile object here is not a valid profile. It is dropped while the rest of the answer
    // stands, so a sign-in does not fail on account of its profile.
    EXPECT_FALSE(full->profile);

    auto pending = parse_auth_response(R"({"login":{"status":"pending","unknownMember":true}})");
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->status, "pending");
    // The members are joined with "or", so a single one that is set fails the check.
    EXPECT_FALSE(pending->selector || pending->secret || pending->expires_at ||
                 pending->telegram_url || pending->website_url || pending->poll_after_ms ||
                 pending->retry_after || pending->credential);
}

TEST(AuthResponseReading, RefusesWhatIsNotASignInAnswer) {
    // The answer must sit inside "login" and have a status. Unlike the profile above, a known
    // member of the wrong type, such as a negative or fractional pollAfterMs or a numeric
    // selector, fails the whole answer.
    for (const char* body : {
             R"({"status":"pending"})",
             R"({"login":{}})",
             R"({"login":{"status":null}})",
             R"({"login":{"status":"pending","pollAfterMs":-1}})",
             R"({"login":{"status":"pending","pollAfterMs":1.5}})",
             R"({"login":{"status":"pending","selector":7}})",
             R"({"login":{"status":"pending"}} trailing)",
             "",
             "<html></html>",
         }) {
        EXPECT_FALSE(parse_auth_response(body)) << body;
    }
    // Blank space around the document is allowed; other trailing text is not.
    EXPECT_TRUE(parse_auth_response(" {\"login\":{\"status\":\"pending\"}} \n"));
}

TEST(AuthResponseWriting, NineKeysInOrderWithoutTheCredential) {
    AuthResponse answer = AuthResponse::with_status("authenticated");
    answer.selector = "s";
    answer.credential = "never-shown";
    answer.retry_after = 5;
    // Compared as exact text because the order of the keys is part of the contract. Absent members
    // are written as null, not left out.
    EXPECT_EQ(write_auth_response(answer),
              R"({"status":"authenticated","selector":"s","secret":null,"expiresAt":null,)"
              R"("telegramUrl":null,"websiteUrl":null,"pollAfterMs":null,"retryAfter":5,)"
              R"("profile":null})");

    // Repeated with a profile present, since that takes another path through the writer, and the
    // credential must stay out there too.
    answer.profile = profile_service::ProfileV2{};
    const std::string with_profile = write_auth_response(answer);
    EXPECT_NE(with_profile.find(R"("profile":{"profileSchema":2,)"), std::string::npos);
    EXPECT_EQ(with_profile.find("never-shown"), std::string::npos);
}

TEST(RetryAfter, WholeSecondsOnly) {
    // One leading plus sign is accepted, but no blanks, sign alone, fraction or HTTP date.
    // 18446744073709551615 is the largest 64-bit value; one more gives no value instead of
    // wrapping to 0. The last row is a 5 followed by a UTF-8 no-break space.
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"120", 120},
        {"+5", 5},
        {"0", 0},
        {"18446744073709551615", UINT64_MAX},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"-1", std::nullopt},
        {"+", std::nullopt},
        {"++5", std::nullopt},
        {"1.5", std::nullopt},
        {"", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"\x35\xc2\xa0", std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(parse_retry_after(value), expected) << value;
    }
}

TEST(AuthFlowState, RemembersCancelsAndTheCompletedFlow) {
    AuthFlow flow;
    EXPECT_TRUE(flow.cancelled_keys.empty());
    EXPECT_FALSE(flow.authenticated_key);

    // cancel() returns true just when the key belongs to the flow that completed. Repeating it is
    // harmless: the key is stored once.
    EXPECT_FALSE(flow.cancel("k1"));
    EXPECT_FALSE(flow.cancel("k1"));
    EXPECT_EQ(flow.cancelled_keys.size(), 1u);
    EXPECT_TRUE(flow.is_cancelled("k1"));
    EXPECT_FALSE(flow.is_cancelled("K1"));

    // A selector and an attempt of the same text are one key.
    flow.complete("same");
    // Cancelling the completed flow also forgets it, which is why the second cancel returns false
    // although the key is still listed as cancelled.
    EXPECT_TRUE(flow.cancel("same"));
    EXPECT_FALSE(flow.authenticated_key);
    EXPECT_FALSE(flow.cancel("same"));
    EXPECT_EQ(flow.cancelled_keys.size(), 2u);
}

}  // namespace
}  // namespace zilvo::auth_commands
