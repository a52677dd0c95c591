#include "storage/logs_store.hpp"

#include <cstdio>
#include <cstdlib>

namespace zilvo::logs_store {
namespace {

const regex::Regex& compiled(const char* pattern, const char* what) {
    auto result = regex::Regex::compile(pattern);
    if (!result) {
        std::fprintf(stderr, "%s must compile: %s\n", what, result.error().message.c_str());
        std::abort();
    }
    return *new regex::Regex(std::move(*result));
}

// A field pattern: the key, then either a JSON member's string value (the key's closing quote
// before the colon) or a separator and a bare value, which may be a "Bearer"/"Basic" credential.
// Every key starts with a word character, so the leading word boundary is written as the
// lookbehind it amounts to: the regex engine can then skip ahead to the keys' first letters.
#define ZILVO_FIELD_PATTERN(KEYS)                           \
    "(?i)(?<!\\w)(?P<key>(?:" KEYS                          \
    ")\\b)(?:(?P<json>\"\\s*:\\s*\"(?:[^\"\\\\]|\\\\.)*\")" \
    "|\\s*[:=]\\s*[\"']?(?:(?:bearer|basic)\\s+)?[^\"',\\s}]+)"

std::string replace_all(const regex::Regex& pattern, std::string text,
                        std::string_view replacement) {
    auto replaced = pattern.replace_all(text, replacement);
    return replaced ? std::move(*replaced) : text;
}

// JSON members keep their shape ("key":"<marker>"), so a redacted JSON text still parses; every
// other form becomes key=<marker>.
std::string replace_fields(const regex::Regex& pattern, std::string text, std::string_view marker) {
    const auto key_group = *pattern.group_number("key") - 1;
    const auto json_group = *pattern.group_number("json") - 1;
    std::string out;
    std::size_t copied = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto found = pattern.find(text, start);
        if (!found || !*found) {
            break;
        }
        const regex::Match& match = **found;
        const regex::Span key = *match.groups[key_group];
        out.append(text, copied, match.whole.begin - copied);
        out.append(text, key.begin, key.end - key.begin);
        if (match.groups[json_group]) {
            out.append("\":\"").append(marker).append("\"");
        } else {
            out.append("=").append(marker);
        }
        copied = match.whole.end;
        start = match.whole.end > match.whole.begin ? match.whole.end : match.whole.end + 1;
    }
    if (copied == 0) {
        return text;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

}  // namespace

const regex::Regex& sensitive_url_regex() {
    static const regex::Regex& pattern = compiled(
        R"((?i)https?://[^\s"'<>]*(?:/api/app/profile/|subscription|profileToken=|token=)[^\s"'<>]*)",
        "sensitive url regex");
    return pattern;
}

const regex::Regex& credential_url_regex() {
    static const regex::Regex& pattern =
        compiled(R"((?i)(?P<scheme>https?://)[^/\s"'<>:@]+:[^@\s"'<>/]+@)", "credential url regex");
    return pattern;
}

const regex::Regex& secret_field_regex() {
    static const regex::Regex& pattern = compiled(
        ZILVO_FIELD_PATTERN("profile[_-]?token|token|password|passwd|secret|authorization"),
        "secret field regex");
    return pattern;
}

const regex::Regex& device_identifier_regex() {
    static const regex::Regex& pattern =
        compiled(ZILVO_FIELD_PATTERN("device[_-]?credential|installation[_-]?id|"
                                     "fingerprint(?:[_-]?hash)?|device[_-]?public[_-]?key"),
                 "device identifier regex");
    return pattern;
}

const regex::Regex& uuid_regex() {
    static const regex::Regex& pattern = compiled(
        R"(\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b)",
        "uuid regex");
    return pattern;
}

std::string LogsStore::redact_text(std::string_view text) {
    std::string out(text);
    out = replace_all(sensitive_url_regex(), std::move(out), "[REDACTED_URL]");
    out = replace_all(credential_url_regex(), std::move(out), "${scheme}[REDACTED]@");
    out = replace_fields(secret_field_regex(), std::move(out), "[REDACTED]");
    out = replace_fields(device_identifier_regex(), std::move(out), "[REDACTED_DEVICE]");
    out = replace_all(uuid_regex(), std::move(out), "[REDACTED_UUID]");
    return out;
}

#undef ZILVO_FIELD_PATTERN

}  // namespace zilvo::logs_store
