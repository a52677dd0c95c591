/*
 * Reads and writes the sign-in's JSON records and tracks which flows were cancelled or completed.
 * Small private structs each list the members one kind of message must have; the public functions
 * read into them and move the values into AuthInput or AuthResponse. An input's flow_key is the
 * key that fits AuthFlow, whose methods do no locking of their own.
 */
#include "service/auth_records.hpp"

#include "support/digits.hpp"
#include "support/json.hpp"

namespace zilvo::auth_commands {
namespace {

// Read first and alone, to learn which member struct the same text has to satisfy next.
struct ActionTag {
    std::string action;
    static constexpr auto json_fields = std::tuple{
        json::field("action", &ActionTag::action, json::required),
    };
};

// Shared by "status" and "cancel", which need the same two members and differ only in the action.
struct SelectorMembers {
    std::string selector;
    std::string secret;
    static constexpr auto json_fields = std::tuple{
        json::field("selector", &SelectorMembers::selector, json::required),
        json::field("secret", &SelectorMembers::secret, json::required),
    };
};

struct CodeMembers {
    std::string code;
    std::string attempt;
    static constexpr auto json_fields = std::tuple{
        json::field("code", &CodeMembers::code, json::required),
        json::field("attempt", &CodeMembers::attempt, json::required),
    };
};

struct AttemptMembers {
    std::string attempt;
    static constexpr auto json_fields = std::tuple{
        json::field("attempt", &AttemptMembers::attempt, json::required),
    };
};

// The service's answer: AuthResponse without `profile`, which is never read from it.
struct ServiceResponse {
    std::string status;
    std::optional<std::string> selector;
    std::optional<std::string> secret;
    std::optional<std::string> expires_at;
    std::optional<std::string> telegram_url;
    std::optional<std::string> website_url;
    std::optional<std::uint64_t> poll_after_ms;
    std::optional<std::uint64_t> retry_after;
    std::optional<std::string> credential;

    using R = ServiceResponse;
    static constexpr auto json_fields = std::tuple{
        json::field("status", &R::status, json::required),
        json::field("selector", &R::selector),
        json::field("secret", &R::secret),
        json::field("expiresAt", &R::expires_at),
        json::field("telegramUrl", &R::telegram_url),
        json::field("websiteUrl", &R::website_url),
        json::field("pollAfterMs", &R::poll_after_ms),
        json::field("retryAfter", &R::retry_after),
        json::field("credential", &R::credential),
    };
};

// The answer sits under "login", and a body without that member fails to read.
struct Envelope {
    ServiceResponse login;
    static constexpr auto json_fields = std::tuple{
        json::field("login", &Envelope::login, json::required),
    };
};

// Reads one member struct and reduces a reader error to its message, the error type
// read_auth_input returns.
template <class Members>
std::expected<Members, std::string> read_members(std::string_view text) {
    auto members = json::read<Members>(text);
    if (!members) {
        return std::unexpected(members.error().message());
    }
    return std::move(*members);
}

}  // namespace

// The reference points into this input and is valid only as long as it is. For Start it is the
// selector, which read_auth_input leaves empty.
const std::string& AuthInput::flow_key() const {
    return action == Action::Code || action == Action::CancelCode ? attempt : selector;
}

// Parses the text twice: once for the action, then for the members that action requires, so a
// member is demanded only where it is used. {"action":"cancel_code","attempt":"a1"} gives
// CancelCode with attempt "a1", which is then also its flow_key; the other texts stay empty.
std::expected<AuthInput, std::string> read_auth_input(std::string_view json_text) {
    auto tag = read_members<ActionTag>(json_text);
    if (!tag) {
        return std::unexpected(tag.error());
    }
    AuthInput input;
    // A start has no members of its own, so there is no second read.
    if (tag->action == "start") {
        input.action = AuthInput::Action::Start;
        return input;
    }
    if (tag->action == "status" || tag->action == "cancel") {
        input.action =
            tag->action == "status" ? AuthInput::Action::Status : AuthInput::Action::Cancel;
        auto members = read_members<SelectorMembers>(json_text);
        if (!members) {
            return std::unexpected(members.error());
        }
        input.selector = std::move(members->selector);
        input.secret = std::move(members->secret);
        return input;
    }
    if (tag->action == "code") {
        input.action = AuthInput::Action::Code;
        auto members = read_members<CodeMembers>(json_text);
        if (!members) {
            return std::unexpected(members.error());
        }
        input.code = std::move(members->code);
        input.attempt = std::move(members->attempt);
        return input;
    }
    if (tag->action == "cancel_code") {
        input.action = AuthInput::Action::CancelCode;
        auto members = read_members<AttemptMembers>(json_text);
        if (!members) {
            return std::unexpected(members.error());
        }
        input.attempt = std::move(members->attempt);
        return input;
    }
    return std::unexpected("unknown sign-in action \"" + tag->action + "\"");
}

AuthResponse AuthResponse::with_status(std::string status) {
    AuthResponse response;
    response.status = std::move(status);
    return response;
}

// Goes through ServiceResponse so that a "profile" sent by the service cannot reach the result;
// that field stays empty here. The copy is member by member, so a member added to ServiceResponse
// also needs a line below.
std::expected<AuthResponse, std::string> parse_auth_response(std::string_view body) {
    auto envelope = json::read<Envelope>(body);
    if (!envelope) {
        return std::unexpected(envelope.error().message());
    }
    ServiceResponse& login = envelope->login;
    AuthResponse response;
    response.status = std::move(login.status);
    response.selector = std::move(login.selector);
    response.secret = std::move(login.secret);
    response.expires_at = std::move(login.expires_at);
    response.telegram_url = std::move(login.telegram_url);
    response.website_url = std::move(login.website_url);
    response.poll_after_ms = login.poll_after_ms;
    response.retry_after = login.retry_after;
    response.credential = std::move(login.credential);
    return response;
}

// The keys come from AuthResponse::json_fields. A member added to that list is sent to the page
// unless marked skip_write, as the credential is.
std::string write_auth_response(const AuthResponse& response) {
    return json::write(response);
}

// Rejects the whole value on the first control or non-ASCII byte, then leaves the number itself to
// parse_decimal. Space and tab pass this loop, and so does an empty value.
std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
    // As unsigned char, bytes from 0x80 up compare as large numbers and fail the upper bound.
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) {
            return std::nullopt;
        }
    }
    return digits::parse_decimal(value);
}

bool AuthFlow::is_cancelled(std::string_view key) const {
    // The set compares std::string keys only, so the view has to be copied for the lookup.
    return cancelled_keys.contains(std::string(key));
}

// Records the key even if the flow never completed, so is_cancelled reports it to later steps.
// After complete("s1"), the first cancel("s1") returns true and clears the completed key; a second
// returns false, while "s1" stays cancelled.
bool AuthFlow::cancel(std::string_view key) {
    cancelled_keys.emplace(key);
    if (authenticated_key && *authenticated_key == key) {
        authenticated_key.reset();
        return true;
    }
    return false;
}

}  // namespace zilvo::auth_commands
