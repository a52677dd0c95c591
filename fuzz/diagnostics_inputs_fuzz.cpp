// The page's diagnostics commands, from the message the page posts to the report the client
// keeps. The message goes through the bridge's reader and argument check, the input through the
// command's reader (a text that is not a bridge message is taken as the arguments object); a
// report input then becomes the error report beside known secrets, which the written document
// must not hold, and the short error text the page is shown.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/bridge.hpp"
#include "commands/diagnostics.hpp"
#include "fuzz_check.hpp"
#include "support/json.hpp"
#include "support/text.hpp"
#include "telemetry/diagnostics_report.hpp"
#include "telemetry/diagnostics_snapshot.hpp"

namespace {

namespace diagnostics = zilvo::diagnostics_commands;
using nlohmann::json;
using nlohmann::ordered_json;

// Known secrets, each where the report's sources hold them.
constexpr std::string_view kToken = "tok-Secret-7f3a9";
constexpr std::string_view kCredential = "dc-Secret-51c0e";
constexpr std::string_view kVlessId = "3f1b2c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
constexpr std::string_view kHysteriaPassword = "hy2-Secret-90be1";
constexpr std::string_view kLogPassword = "log-Secret-c44d2";

// Besides the whole values it looks for "Secret", the piece shared by all of them but the UUID, so
// that a value cut only in part, such as "tok-Secret-", still counts as a leak.
bool holds_secret(std::string_view text) {
    for (std::string_view secret : {kToken, kCredential, kVlessId, kHysteriaPassword, kLogPassword,
                                    std::string_view("Secret")}) {
        if (text.find(secret) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

// A core configuration with one secret in each of two outbounds: the user id of a vless server and
// the password of a hysteria2 one. The lists are spelled json::array because braces holding only
// name and value pairs would become an object.
json core_config() {
    return {
        {"outbounds",
         json::array({
             {{"tag", "proxy"},
              {"protocol", "vless"},
              {"settings",
               {{"vnext", json::array({{{"address", "198.51.100.10"},
                                        {"port", 443},
                                        {"users", json::array({{{"id", kVlessId},
                                                                {"encryption", "none"}}})}}})}}}},
             {{"tag", "hy2"},
              {"protocol", "hysteria2"},
              {"settings",
               {{"servers",
                 json::array({{{"address", "198.51.100.20"}, {"password", kHysteriaPassword}}})}}}},
         })},
    };
}

// Builds a report from the fuzzed input with a secret planted in each kind of source, then checks
// the written document. The surroundings are fixed, so only `input` varies between runs.
void check_report(const diagnostics::DiagnosticsReportInput& input) {
    zilvo::settings_store::DesktopSettings settings;
    settings.profile_token = std::string(kToken);
    zilvo::runtime_state::CoreRuntimeState runtime;
    // The token appears a second time, now inside free text, where it has to be found by its form
    // and not by the field that holds it.
    runtime.last_error = "core exited: authorization: Bearer " + std::string(kToken);
    zilvo::profile_service::ProfileV2 profile;
    profile.device_credential = std::string(kCredential);
    // The same UUID as in core_config(), here as the user part of a share link.
    profile.links = {"vless://" + std::string(kVlessId) + "@198.51.100.10:443?type=ws#NL"};

    diagnostics::ReportSources sources;
    // The sources are callbacks returning fixed text, so the run reads no real snapshot, network
    // state or log.
    sources.failure_snapshot = [] {
        return std::optional<std::string>("route check: token=" + std::string(kToken));
    };
    sources.platform_network = [] { return std::string("inet 10.0.0.2/24 dev eth0"); };
    sources.core_log = [] { return "dial failed password=" + std::string(kLogPassword); };
    // Summarized from the configuration that holds the UUID and the password, so a summary that
    // copied either through would reach the check below.
    sources.xray_summary = [] { return diagnostics::summarize_xray_config(core_config()); };

    const json report = diagnostics::build_report(input, settings, runtime, profile, sources);
    const std::string written = zilvo::diagnostics_service::redacted_document(report);
    // Searches the serialized text, so keys are covered as well as values.
    ZILVO_FUZZ_CHECK(!holds_secret(written), written);
    // Redaction must also leave the document well formed: a replacement that swallowed a quote or
    // a bracket would fail here.
    ZILVO_FUZZ_CHECK(zilvo::json::parse(written).has_value(), written);

    const std::string_view category = diagnostics::event_category(input.reason);
    // A reason is either kept word for word or replaced by the one general category; no third
    // outcome is accepted.
    ZILVO_FUZZ_CHECK(category == input.reason || category == "connection_error", category);
    if (input.message) {
        const std::string shown = diagnostics::short_report_error(*input.message);
        // The bound is in characters, not bytes, so text outside ASCII may be longer in bytes than
        // the limit.
        ZILVO_FUZZ_CHECK(zilvo::text::char_count(shown) <= diagnostics::kReplyErrorChars, shown);
    }
}

// Takes arguments through the bridge's check first and the command's reader second, as a posted
// message would go. A refusal by the bridge is an ordinary outcome and ends the case quietly.
void check_arguments(std::string_view command, const ordered_json& args) {
    if (!args.is_object() || !zilvo::bridge::check_arguments(command, args)) {
        return;
    }
    if (command == "diagnostics_run") {
        auto input = diagnostics::read_input<diagnostics::DiagnosticsInput>(args);
        // The bridge's check does not settle everything, so the reader may still refuse, but only
        // with this prefix. The macro evaluates its detail only when the condition fails, so
        // error() is not called on a successful result.
        ZILVO_FUZZ_CHECK(input || input.error().starts_with("invalid_arguments: input: "),
                         input.error());
        return;
    }
    // Every other command name is read as a report; the callers below pass only the two
    // diagnostics names.
    auto input = diagnostics::read_input<diagnostics::DiagnosticsReportInput>(args);
    if (!input) {
        ZILVO_FUZZ_CHECK(input.error().starts_with("invalid_arguments: input: "), input.error());
        return;
    }
    check_report(*input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = zilvo::fuzz::as_text(data, size);
    // Input that already spells a secret would put it in the report by itself and say nothing
    // about the planted ones, so it is skipped.
    if (holds_secret(text)) {
        return 0;
    }
    if (auto message = zilvo::bridge::parse_message(text)) {
        if (const auto* invoke = std::get_if<zilvo::bridge::Invoke>(&*message)) {
            if (invoke->command == "diagnostics_run" || invoke->command == "diagnostics_report") {
                check_arguments(invoke->command, invoke->args);
            }
        }
        // A text that reads as a bridge message ends here even when it names another command; it
        // is not tried again as bare arguments.
        return 0;
    }
    // Through the strict reader first, which bounds the nesting.
    const auto value = zilvo::json::parse(text);
    if (!value) {
        return 0;
    }
    // Dumped and read again to get the ordered_json that check_arguments() takes. This parse
    // throws on bad text, but what it reads is the library's own output.
    const ordered_json args = ordered_json::parse(value->dump());
    // The same object is tried as both commands, so one input exercises both readers.
    check_arguments("diagnostics_run", args);
    check_arguments("diagnostics_report", args);
    return 0;
}
