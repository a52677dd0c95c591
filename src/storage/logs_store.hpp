#pragma once

// Redaction of every text that leaves the program: shown to the user, written into diagnostics
// or sent to the service. Five passes, applied in order; the patterns are compiled once.

#include <string>
#include <string_view>

#include "support/regex.hpp"

namespace zilvo::logs_store {

// A URL's scheme and the text after it up to white space, a quote or an angle bracket.
const regex::Regex& sensitive_url_regex();
const regex::Regex& credential_url_regex();
// The keys of the two field passes, as whole words.
const regex::Regex& secret_field_regex();
const regex::Regex& device_identifier_regex();
const regex::Regex& uuid_regex();

struct LogsStore {
    // Profile and subscription links, credentials in URLs, secret fields (also as JSON members,
    // quoted values and credentials after an authorization scheme), device identifier fields and
    // UUIDs. Time is linear in the text's length. When a match cannot finish, the result is
    // "[REDACTED]" in place of the whole text.
    static std::string redact_text(std::string_view text);
};

}  // namespace zilvo::logs_store
