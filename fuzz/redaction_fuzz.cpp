// Redaction of every text that leaves the program.
//
// - No secret survives: a known secret is planted, in one of the forms the redactor must hide,
//   between two spaces inside arbitrary text (or inside an arbitrary JSON document for the
//   diagnostics files), and must be gone from the result.
// - Linear time: every text is redacted once more with PCRE2's match limit set to a bound
//   proportional to its length (the count of steps is deterministic, unlike a clock); a match
//   that needs more gives up, so the result then differs from the unbounded one.

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "storage/logs_store.hpp"
#include "support/regex.hpp"
#include "telemetry/diagnostics_snapshot.hpp"

namespace {

using zilvo::logs_store::LogsStore;

constexpr std::string_view kSecret = "Zq7sEcRet9Xw4Lm2";
constexpr std::string_view kUuid = "6c1d9e0a-3b7f-4f2e-9a51-0d8c7b6e5f43";

// The forms in which a secret never leaves the program; "S" stands for the secret.
constexpr std::array<std::string_view, 12> kForms = {
    "password=S",
    "passwd: 'S'",
    R"({"token":"S"})",
    R"("profileToken" : "S")",
    "secret = \"S\"",
    "Authorization: Bearer S",
    "authorization=Basic S",
    "https://app.zilvo.example/api/app/profile/S",
    "https://zilvo.example/sub?token=S",
    "https://user:S@zilvo.example/",
    R"({"deviceCredential":"S"})",
    "installation_id=S",
};

std::string planted(std::string_view form, std::string_view secret) {
    std::string out;
    for (const char c : form) {
        if (c == 'S') {
            out.append(secret);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Steps PCRE2 may take per byte of subject, and for a short one. Far above what the patterns
// need (a few per byte), far below what a pattern that backtracks over its subject takes.
constexpr std::uint32_t kStepsPerByte = 64;
constexpr std::uint32_t kStepsBase = 10'000;

std::string redact_bounded(std::string_view text) {
    const auto limit = kStepsBase + kStepsPerByte * static_cast<std::uint32_t>(text.size());
    zilvo::regex::set_thread_match_limit(limit);
    std::string out = LogsStore::redact_text(text);
    zilvo::regex::set_thread_match_limit(0);
    return out;
}

std::string redact_checked(std::string_view text) {
    std::string out = LogsStore::redact_text(text);
    ZILVO_FUZZ_CHECK(redact_bounded(text) == out, text);
    return out;
}

bool holds_secret(std::string_view text) {
    return text.find(kSecret) != std::string_view::npos ||
           text.find(kUuid) != std::string_view::npos;
}

bool holds_secret_anywhere(const nlohmann::json& value) {
    if (value.is_string()) {
        return holds_secret(value.get_ref<const std::string&>());
    }
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (holds_secret(it.key()) || holds_secret_anywhere(it.value())) {
                return true;
            }
        }
    } else if (value.is_array()) {
        for (const auto& element : value) {
            if (holds_secret_anywhere(element)) {
                return true;
            }
        }
    }
    return false;
}

void check_text(FuzzedDataProvider& input) {
    const std::string_view form =
        kForms[input.ConsumeIntegralInRange<std::size_t>(0, kForms.size() - 1)];
    const std::string prefix = input.ConsumeRandomLengthString();
    const std::string suffix = input.ConsumeRemainingBytesAsString();
    if (holds_secret(prefix) || holds_secret(suffix)) {
        return;
    }
    const std::string text =
        prefix + " " + planted(form, kSecret) + " " + kUuid.data() + " " + suffix;
    const std::string redacted = redact_checked(text);
    ZILVO_FUZZ_CHECK(!holds_secret(redacted), text + "\n  redacted: " + redacted);
}

void check_document(FuzzedDataProvider& input) {
    const int shape = input.ConsumeIntegralInRange<int>(0, 3);
    const std::string key = input.ConsumeRandomLengthString(64);
    const std::string around = input.ConsumeRandomLengthString(256);
    const std::string rest = input.ConsumeRemainingBytesAsString();
    if (holds_secret(key) || holds_secret(around) || holds_secret(rest)) {
        return;
    }
    nlohmann::json document = nlohmann::json::parse(rest, nullptr, false);
    if (document.is_discarded()) {
        document = rest;
    }
    const std::string secret(kSecret);
    switch (shape) {
        case 0:
            document = {{"token", secret}, {key, document}};
            break;
        case 1:
            document = nlohmann::json::array({document, {{"password", secret}}});
            break;
        case 2:
            document = {{key, around + " authorization: Bearer " + secret + " " + around},
                        {"value", document}};
            break;
        default:
            document = {{key, document}, {"deviceCredential", secret}, {"id", std::string(kUuid)}};
            break;
    }
    const std::string redacted = zilvo::diagnostics_service::redacted_document(document);
    // Read back, not searched as text: an escape such as "\u0016" ahead of arbitrary text can
    // spell a secret that no value holds.
    const nlohmann::json written = nlohmann::json::parse(redacted, nullptr, false);
    ZILVO_FUZZ_CHECK(!written.is_discarded(), redacted);
    ZILVO_FUZZ_CHECK(!holds_secret_anywhere(written), redacted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    if (input.ConsumeBool()) {
        check_text(input);
    } else {
        check_document(input);
    }
    return 0;
}
