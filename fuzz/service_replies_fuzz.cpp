// The service's profile and sign-in replies, read as the client reads them. A profile that reads
// writes back (for the page and for the cache) to a text that reads to the same record, never
// with the device credential; a sign-in answer goes to the page as its nine keys with the values
// read, never with the credential; "retry-after" is read as the number it spells.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "model/profile_records.hpp"
#include "service/auth_records.hpp"
#include "support/json.hpp"

namespace {

namespace profile = zilvo::profile_service;
namespace auth = zilvo::auth_commands;
namespace json = zilvo::json;

void check_profile(std::string_view body) {
    auto read = profile::read_profile(body);
    if (!read) {
        return;
    }
    // As fetched: servers made from the share links when the reply has only those.
    profile::ProfileV2 expected = *read;
    expected.normalize_legacy_links();
    const profile::ProfileV2 fetched = expected;
    expected.device_credential.reset();
    for (const auto style : {json::Style::Compact, json::Style::Indented}) {
        const std::string written = profile::write_profile(fetched, style);
        const auto untyped = nlohmann::json::parse(written, nullptr, false);
        ZILVO_FUZZ_CHECK(untyped.is_object() && !untyped.contains("deviceCredential"), written);
        auto again = profile::read_profile(written);
        ZILVO_FUZZ_CHECK(again.has_value(), written + "\n  " + again.error().message());
        ZILVO_FUZZ_CHECK(*again == expected, written);
    }
}

void check_auth_response(std::string_view body) {
    auto response = auth::parse_auth_response(body);
    if (!response) {
        return;
    }
    const std::string written = auth::write_auth_response(*response);
    const auto page = nlohmann::json::parse(written, nullptr, false);
    ZILVO_FUZZ_CHECK(page.is_object() && page.size() == 9 && !page.contains("credential"), written);
    ZILVO_FUZZ_CHECK(page.at("status") == response->status, written);
    const auto same = [&](const char* key, const auto& value) {
        return value ? page.at(key) == *value : page.at(key).is_null();
    };
    ZILVO_FUZZ_CHECK(same("selector", response->selector) && same("secret", response->secret) &&
                         same("expiresAt", response->expires_at) &&
                         same("telegramUrl", response->telegram_url) &&
                         same("websiteUrl", response->website_url) &&
                         same("pollAfterMs", response->poll_after_ms) &&
                         same("retryAfter", response->retry_after),
                     written);
}

void check_retry_after(std::string_view value) {
    const auto seconds = auth::parse_retry_after(value);
    if (!seconds) {
        return;
    }
    std::string_view digits = value;
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
    }
    while (digits.size() > 1 && digits.front() == '0') {
        digits.remove_prefix(1);
    }
    ZILVO_FUZZ_CHECK(std::to_string(*seconds) == digits, value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = zilvo::fuzz::as_text(data, size);
    check_profile(input);
    check_auth_response(input);
    if (auto action = auth::read_auth_input(input)) {
        (void)action->flow_key();
    }
    if (size <= 32) {
        check_retry_after(input);
    }
    return 0;
}
