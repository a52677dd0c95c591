#pragma once

// Redaction of every text that leaves the program: shown to the user, written into diagnostics
// or sent to the service. Five fixed passes, applied in order; the patterns are compiled once.

#include <string>
#include <string_view>

#include "support/regex.hpp"

namespace zilvo::logs_store {

const regex::Regex& sensitive_url_regex();
const regex::Regex& credential_url_regex();
const regex::Regex& secret_field_regex();
const regex::Regex& device_identifier_regex();
const regex::Regex& uuid_regex();

struct LogsStore {
    // Profile and subscription links, credentials in URLs, secret fields (also as JSON members
    // and as "Bearer"/"Basic" credentials), device identifier fields and UUIDs.
    static std::string redact_text(std::string_view text);
};

}  // namespace zilvo::logs_store
