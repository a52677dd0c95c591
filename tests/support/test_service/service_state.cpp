/*
 * Answers the client's API calls from accounts, sign-ins, codes and devices held in memory, which
 * a test can change between calls. A request enters through handle, which picks a handler by path
 * and method; the handler checks the input, updates the state and returns an Answer, going through
 * refuse when it turns the request down. The test-facing methods lock mutex_ and work on the same
 * state, so the next request sees what they changed. Functions ending in _locked, and the lookups
 * that return pointers, rely on the caller holding mutex_. Accounts are keyed by bearer token, and
 * sign-ins and codes store just that token, so revoking an account also ends whatever refers to
 * it.
 */
#include "service_state.hpp"

#include <sodium.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "service_catalog.hpp"
#include "service_checks.hpp"

namespace zilvo::test_service {

namespace {

using ojson = nlohmann::ordered_json;

// Gives refusals one JSON shape, for example {"error": "not_found", "message": "no such
// endpoint"}.
Answer error_answer(int status, std::string_view code, std::string_view message) {
    return Answer::json(status, {{"error", code}, {"message", message}});
}

}  // namespace

// ---- state -----------------------------------------------------------------------------------

ServiceState::ServiceState(ServiceOptions options) : options_(options) {
    // sodium_init returns 1 when the library is already running, so only a negative result is a
    // failure and several states can exist in one process.
    if (sodium_init() < 0)
        throw std::runtime_error("test service: libsodium failed to start");
}

// The reason is written into the caller's request record and is not added to the reply; the answer
// passes through unchanged.
Answer ServiceState::refuse(RecordedRequest& request, Answer answer, std::string reason) {
    request.refusal = std::move(reason);
    return answer;
}

// Creates the account under the given token, or under a generated "zt_" token when none is given.
// The caller must hold mutex_. A token already in use has its whole account replaced, including
// the revoked and finalized flags, which is why approve_login and add_login_code look for an
// existing account first.
std::string ServiceState::new_account_locked(AccountSetup setup) {
    // The token is copied out before setup is moved from below, then written back so that the
    // stored setup also holds a generated token.
    std::string token = setup.token.empty() ? "zt_" + random_hex(24) : setup.token;
    Account account;
    account.setup = std::move(setup);
    account.setup.token = token;
    account.id = "usr_" + random_hex(6);
    accounts_[token] = std::move(account);
    return token;
}

// Replaces a used or cancelled login code with a new one, leading to a new account with the same
// setup and profile body. Does nothing unless the renew_login_codes callback is set. The caller
// must hold mutex_.
void ServiceState::renew_code_locked(const std::string& token) {
    if (!options_.renew_login_codes) {
        return;
    }
    const Account& holder = accounts_.at(token);
    AccountSetup setup = holder.setup;
    // With the token cleared, new_account_locked draws a new one; keeping it would overwrite the
    // holder's own account.
    setup.token.clear();
    const auto profile_body = holder.profile_body;
    const std::string fresh = new_account_locked(std::move(setup));
    accounts_[fresh].profile_body = profile_body;
    std::string code;
    do {
        // Adding 1,000,000 and dropping the first digit keeps leading zeros, so the code always
        // has six digits: a remainder of 42 gives 1000042 and then "000042". The loop draws again
        // while the code is already listed, so no existing entry is overwritten.
        code = std::to_string(1'000'000 + std::stoul(random_hex(4), nullptr, 16) % 1'000'000)
                   .substr(1);
    } while (codes_.contains(code));
    codes_[code] = Code{fresh, {}, false};
    // The callback runs while mutex_ is still held, so it should only pass the code on and not
    // call the locking methods of this state.
    options_.renew_login_codes(code);
}

// Throws on an unknown token, where accounts_[token] would quietly add a blank account. A test
// with a mistyped token therefore fails at once.
ServiceState::Account& ServiceState::account_locked(const std::string& token) {
    const auto found = accounts_.find(token);
    if (found == accounts_.end())
        throw std::runtime_error("test service: no account with token " + token);
    return found->second;
}

// Searches by selector alone, since the test side does not need the secret that the client must
// send. The reference points into logins_, so use it only under the lock.
LoginRecord& ServiceState::login_locked(const std::string& selector) {
    for (auto& login : logins_) {
        if (login.record.selector == selector)
            return login.record;
    }
    throw std::runtime_error("test service: no sign-in request " + selector);
}

DeviceRecord& ServiceState::device_locked(const std::string& device_id) {
    for (auto& device : devices_) {
        if (device.id == device_id)
            return device;
    }
    throw std::runtime_error("test service: no device " + device_id);
}

std::string ServiceState::add_account(AccountSetup setup) {
    std::lock_guard lock(mutex_);
    return new_account_locked(std::move(setup));
}

void ServiceState::revoke_token(const std::string& token) {
    std::lock_guard lock(mutex_);
    account_locked(token).revoked = true;
}

// An unknown token and a revoked one both give false.
bool ServiceState::token_active(const std::string& token) const {
    std::lock_guard lock(mutex_);
    const auto found = accounts_.find(token);
    return found != accounts_.end() && !found->second.revoked;
}

bool ServiceState::token_finalized(const std::string& token) const {
    std::lock_guard lock(mutex_);
    const auto found = accounts_.find(token);
    return found != accounts_.end() && found->second.finalized;
}

// The flag is kept in the account's setup, so renew_code_locked carries it over to accounts it
// creates later.
void ServiceState::set_subscription_disabled(const std::string& token, bool disabled) {
    std::lock_guard lock(mutex_);
    account_locked(token).setup.subscription_disabled = disabled;
}

void ServiceState::set_profile_body(const std::string& token, std::string body) {
    std::lock_guard lock(mutex_);
    account_locked(token).profile_body = std::move(body);
}

nlohmann::ordered_json ServiceState::default_profile(const std::string& token,
                                                     const std::string& device_id) const {
    std::lock_guard lock(mutex_);
    // Stays null when no device has both this id and this account, and the profile is then built
    // without a device. An unknown token throws instead.
    const DeviceRecord* device = nullptr;
    for (const auto& candidate : devices_) {
        if (candidate.id == device_id && candidate.account_token == token)
            device = &candidate;
    }
    const auto account = accounts_.find(token);
    if (account == accounts_.end())
        throw std::runtime_error("test service: no account with token " + token);
    return profile_locked(token, account->second, device);
}

std::vector<LoginRecord> ServiceState::logins() const {
    std::lock_guard lock(mutex_);
    std::vector<LoginRecord> records;
    for (const auto& login : logins_)
        records.push_back(login.record);
    return records;
}

void ServiceState::open_login(const std::string& selector) {
    std::lock_guard lock(mutex_);
    LoginRecord& record = login_locked(selector);
    // Only a pending sign-in moves to opened, so opening the link late cannot undo an approval, an
    // expiry or a cancellation.
    if (record.state == "pending")
        record.state = "opened";
}

// Signs the request in and returns the token used. A known token reuses its account, an unknown
// one gets a new account under that exact text, and no token gives a new account with a generated
// one.
std::string ServiceState::approve_login(const std::string& selector,
                                        std::optional<std::string> token) {
    std::lock_guard lock(mutex_);
    LoginRecord& record = login_locked(selector);
    std::string issued = token.value_or("");
    if (issued.empty() || !accounts_.contains(issued)) {
        AccountSetup setup;
        setup.token = issued;
        issued = new_account_locked(std::move(setup));
    }
    record.state = "authenticated";
    record.token = issued;
    return issued;
}

void ServiceState::expire_login(const std::string& selector) {
    std::lock_guard lock(mutex_);
    // The client's next status call then reports "expired" without pollAfterMs.
    login_locked(selector).state = "expired";
}

std::string ServiceState::add_login_code(const std::string& code,
                                         std::optional<std::string> token) {
    std::lock_guard lock(mutex_);
    std::string issued = token.value_or("");
    if (issued.empty() || !accounts_.contains(issued)) {
        AccountSetup setup;
        setup.token = issued;
        issued = new_account_locked(std::move(setup));
    }
    // The empty attempt marks the code as unused. Adding a code that is already listed resets it
    // to this unused state.
    codes_[code] = Code{issued, {}, false};
    return issued;
}

std::vector<DeviceRecord> ServiceState::devices() const {
    std::lock_guard lock(mutex_);
    return devices_;
}

void ServiceState::expire_device_credential(const std::string& device_id) {
    std::lock_guard lock(mutex_);
    device_locked(device_id).credential_valid = false;
}

void ServiceState::revoke_device(const std::string& device_id) {
    std::lock_guard lock(mutex_);
    device_locked(device_id).revoked = true;
}

std::vector<nlohmann::json> ServiceState::telemetry_batches() const {
    std::lock_guard lock(mutex_);
    return telemetry_;
}

std::vector<nlohmann::json> ServiceState::diagnostics_notices() const {
    std::lock_guard lock(mutex_);
    return diagnostics_;
}

std::vector<std::string> ServiceState::web_tickets() const {
    std::lock_guard lock(mutex_);
    return tickets_;
}

void ServiceState::set_update_manifest(std::string body) {
    std::lock_guard lock(mutex_);
    update_manifest_ = std::move(body);
}

// Finds the account for the Authorization header, or returns null when the header is missing, has
// another scheme, or names an unknown or revoked token. The pointer leads into accounts_, so the
// caller must keep mutex_ locked while using it. The token argument may be null when the caller
// does not need the text.
ServiceState::Account* ServiceState::bearer_account(const RecordedRequest& request,
                                                    std::string* token) {
    const auto value = request.header("authorization");
    if (!value || !value->starts_with("Bearer "))
        return nullptr;
    // "Bearer " is seven characters long, counting the space.
    const std::string candidate = value->substr(7);
    const auto found = accounts_.find(candidate);
    if (found == accounts_.end() || found->second.revoked)
        return nullptr;
    if (token != nullptr)
        *token = candidate;
    return &found->second;
}

// A device counts as identified only when its id, its account and its public key all match; a
// missing key header matches no stored key. The pointer leads into devices_ and needs the lock as
// well.
DeviceRecord* ServiceState::identified_device(const RecordedRequest& request,
                                              const std::string& token) {
    const auto id = request.header("x-zilvo-device-id");
    if (!id)
        return nullptr;
    for (auto& device : devices_) {
        if (device.id == *id && device.account_token == token &&
            device.public_key == request.header("x-zilvo-device-public-key")) {
            return &device;
        }
    }
    return nullptr;
}

// ---- routes ----------------------------------------------------------------------------------

Answer ServiceState::handle(RecordedRequest& request) {
    // Paths are compared exactly, except for the update route, which matches by prefix because its
    // tail varies. A known path with the wrong method falls through to the same 404 as an unknown
    // path.
    const std::string& path = request.path;
    const bool post = request.method == "POST";
    const bool get = request.method == "GET";
    if (path == "/api/app/auth/desktop" && post)
        return auth_desktop(request);
    if (path == "/api/app/auth/desktop/session" && post)
        return auth_session(request);
    if (path == "/api/v2/devices/register" && post)
        return device_register(request);
    if (path == "/api/v2/devices/lease" && post)
        return device_lease(request);
    if (path == "/api/app/profile/session" && get)
        return profile_session(request);
    if (path == "/api/app/auth/web-ticket" && post)
        return web_ticket(request);
    if (path == "/api/app/diagnostics" && post)
        return diagnostics(request, true);
    if (path == "/api/app/diagnostics/preauth" && post)
        return diagnostics(request, false);
    if (path == "/api/app/telemetry" && post)
        return telemetry(request);
    if (path == "/api/ping" && get)
        return Answer::empty(204);
    if (path.starts_with("/api/app/updates/") && get)
        return update_manifest(request);
    return refuse(request, error_answer(404, "not_found", "no such endpoint"), "no such endpoint");
}

// Runs two separate ways to sign in, chosen by the body's action. The link way uses start, status
// and cancel, and finds its sign-in by selector and secret. The code way uses code and
// cancel_code, and tells client tries apart by the attempt text.
Answer ServiceState::auth_desktop(RecordedRequest& request) {
    const auto body = request.json_body();
    if (!body || !body->is_object() || !(*body)["action"].is_string()) {
        return refuse(request, error_answer(400, "invalid_request", "action required"),
                      "sign-in body without action");
    }
    const std::string action = (*body)["action"];
    const auto login_answer = [](ojson login) { return ojson{{"login", std::move(login)}}; };
    // Wraps the result as {"login": {...}} with status 200. Outcomes such as "revoked" and
    // "expired" also go out this way; error statuses are kept for malformed or unknown requests.
    const auto reply = [&](ojson login) {
        return Answer::text(200, login_answer(std::move(login)).dump(), "application/json");
    };
    std::lock_guard lock(mutex_);

    if (action == "start") {
        Login login;
        // The two links in the reply carry only the selector. The secret is returned just to the
        // caller, and status and cancel require both, so knowing a link is not enough to collect
        // the credential.
        login.record.selector = random_hex(16);
        login.record.secret = random_hex(16);
        login.record.state = "pending";
        logins_.push_back(login);
        // The ten-minute expiresAt is only announced and not stored; here a sign-in expires when
        // expire_login is called.
        return reply(
            {{"status", "pending"},
             {"selector", login.record.selector},
             {"secret", login.record.secret},
             {"expiresAt", iso_time(std::chrono::system_clock::now() + std::chrono::minutes(10))},
             {"telegramUrl", std::string(hosts::kBotUrl) + "?start=login_" + login.record.selector},
             {"websiteUrl",
              std::string(hosts::kAccountPage) + "?selector=" + login.record.selector},
             {"pollAfterMs", 2000}});
    }
    if (action == "status" || action == "cancel") {
        std::string selector;
        std::string secret;
        if (!string_member(*body, "selector", selector) ||
            !string_member(*body, "secret", secret)) {
            return refuse(request, error_answer(400, "invalid_request", "selector and secret"),
                          "sign-in step without selector or secret");
        }
        // A wrong secret and an unknown selector end in the same 404, so the reply does not tell
        // which one was wrong.
        auto found = std::find_if(logins_.begin(), logins_.end(), [&](const Login& login) {
            return login.record.selector == selector && login.record.secret == secret;
        });
        if (found == logins_.end()) {
            return refuse(request, error_answer(404, "login_not_found", "unknown sign-in request"),
                          "unknown sign-in request");
        }
        LoginRecord& record = found->record;
        if (action == "cancel") {
            // A sign-in that was already approved has handed out a token, so cancelling it revokes
            // that account too. The check matters because accounts_ indexed with an empty token
            // would add a blank account.
            if (!record.token.empty())
                accounts_[record.token].revoked = true;
            record.state = "revoked";
            return reply({{"status", "revoked"}});
        }
        // With automatic approval, the first status call creates the account and signs in. Expired
        // and revoked sign-ins are left as they are.
        if (options_.auto_approve_logins &&
            (record.state == "pending" || record.state == "opened")) {
            record.token = new_account_locked({});
            record.state = "authenticated";
        }
        if (record.state == "authenticated") {
            // The account can be revoked elsewhere, through revoke_token or a session revoke,
            // while this record still says authenticated, so the account's own flag decides.
            if (accounts_[record.token].revoked)
                return reply({{"status", "revoked"}});
            return reply({{"status", "authenticated"}, {"credential", record.token}});
        }
        ojson login = {{"status", record.state}};
        // Only a sign-in that can still change tells the client to poll again; for example, an
        // expired one returns its status alone.
        if (record.state == "pending" || record.state == "opened")
            login["pollAfterMs"] = 2000;
        return reply(login);
    }
    if (action == "code") {
        std::string attempt;
        std::string code;
        std::string device;
        if (!string_member(*body, "attempt", attempt) || !string_member(*body, "code", code) ||
            !string_member(*body, "device", device)) {
            return refuse(request, error_answer(400, "invalid_request", "attempt, code, device"),
                          "code step without attempt, code or device");
        }
        // The prefix is six characters, followed by 64 lowercase hex digits. Only the form is
        // checked; the fingerprint is neither stored nor compared.
        if (!device.starts_with("fp_v2:") ||
            !is_lower_hex(std::string_view(device).substr(6), 64)) {
            return refuse(request, error_answer(400, "invalid_device", "device fingerprint"),
                          "code step with a malformed device fingerprint");
        }
        // This comes before the code lookup, so a cancel_code that arrives ahead of its code
        // request still wins and the code stays unused.
        if (std::find(cancelled_attempts_.begin(), cancelled_attempts_.end(), attempt) !=
            cancelled_attempts_.end()) {
            return reply({{"status", "revoked"}});
        }
        auto found = codes_.find(code);
        // The first attempt to use a code claims it. If attempt A repeats the request it gets the
        // same credential again, while attempt B gets "expired", just as for an unknown or
        // cancelled code.
        if (found == codes_.end() || found->second.cancelled ||
            (!found->second.attempt.empty() && found->second.attempt != attempt)) {
            return reply({{"status", "expired"}});
        }
        // Must be read before the next line stores the attempt, or no use would count as the
        // first.
        const bool first_use = found->second.attempt.empty();
        found->second.attempt = attempt;
        const std::string token = found->second.token;
        if (accounts_[token].revoked)
            return reply({{"status", "revoked"}});
        // Only the first use brings a replacement code, so a client repeating its request does not
        // produce more codes and accounts.
        if (first_use)
            renew_code_locked(token);
        return reply({{"status", "authenticated"}, {"credential", token}});
    }
    if (action == "cancel_code") {
        std::string attempt;
        if (!string_member(*body, "attempt", attempt)) {
            return refuse(request, error_answer(400, "invalid_request", "attempt"),
                          "cancel_code without attempt");
        }
        // Recorded even when no code belongs to the attempt yet, so that a later code request with
        // it is answered "revoked".
        cancelled_attempts_.push_back(attempt);
        // Tokens are gathered first and renewed after the loop, because renew_code_locked inserts
        // into codes_, which the loop is walking. Entries already cancelled are skipped, so
        // repeating the cancel renews nothing twice.
        std::vector<std::string> ended;
        for (auto& [code, entry] : codes_) {
            if (entry.attempt == attempt && !entry.cancelled) {
                entry.cancelled = true;
                accounts_[entry.token].revoked = true;
                ended.push_back(entry.token);
            }
        }
        for (const auto& token : ended)
            renew_code_locked(token);
        return reply({{"status", "revoked"}});
    }
    return refuse(request, error_answer(400, "invalid_action", "unknown action"),
                  "unknown sign-in action " + action);
}

// Lets a signed-in client confirm or end its session. The token is checked first, then the device
// headers, then the body, so a bad token gives 401 whatever else is wrong.
Answer ServiceState::auth_session(RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    Account* account = bearer_account(request, nullptr);
    if (account == nullptr) {
        return refuse(request, error_answer(401, "unauthorized", "sign in again"),
                      "missing or unknown bearer token");
    }
    // Device headers are optional, but once one with this prefix is present the set has to pass
    // check_device_headers. The other bearer-token handlers below follow the same rule.
    if (!request.headers_with_prefix("x-zilvo-").empty()) {
        if (auto problem = check_device_headers(request)) {
            return refuse(request, error_answer(400, "invalid_device_headers", *problem), *problem);
        }
    }
    const auto body = request.json_body();
    if (!body || !body->is_object() || body->size() != 1 || !(*body)["action"].is_string()) {
        return refuse(request, error_answer(400, "invalid_request", "one action"),
                      "session body must be {\"action\": ...}");
    }
    const std::string action = (*body)["action"];
    if (action == "finalize") {
        account->finalized = true;
    } else if (action == "revoke") {
        // From here on bearer_account rejects the token, so a second revoke with it gets 401, not
        // 204.
        account->revoked = true;
    } else {
        return refuse(request, error_answer(400, "invalid_action", action),
                      "unknown session action " + action);
    }
    return Answer::empty(204);
}

Answer ServiceState::web_ticket(RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    if (bearer_account(request, nullptr) == nullptr) {
        return refuse(request, error_answer(401, "unauthorized", "sign in again"),
                      "missing or unknown bearer token");
    }
    if (!request.headers_with_prefix("x-zilvo-").empty()) {
        if (auto problem = check_device_headers(request)) {
            return refuse(request, error_answer(400, "invalid_device_headers", *problem), *problem);
        }
    }
    // Kept so that web_tickets can list the tickets in the order they were issued; the ticket is
    // not linked to the account.
    tickets_.push_back("wt_" + random_hex(16));
    return Answer::json(200, {{"ticket", tickets_.back()}});
}

// Serves both diagnostics routes. Before sign-in, neither the token nor the device headers are
// looked at, even if sent; the notice itself is held to the same rules on both routes.
Answer ServiceState::diagnostics(RecordedRequest& request, bool signed_in) {
    std::lock_guard lock(mutex_);
    if (signed_in && bearer_account(request, nullptr) == nullptr) {
        return refuse(request, error_answer(401, "unauthorized", "sign in again"),
                      "missing or unknown bearer token");
    }
    if (signed_in && !request.headers_with_prefix("x-zilvo-").empty()) {
        if (auto problem = check_device_headers(request)) {
            return refuse(request, error_answer(400, "invalid_device_headers", *problem), *problem);
        }
    }
    const auto body = request.json_body();
    const auto bad = [&](std::string problem) {
        return refuse(request, error_answer(400, "invalid_notice", problem), problem);
    };
    // Exactly four keys here, together with the four required names below, leave no room for an
    // extra key.
    if (!body || !body->is_object() || body->size() != 4) {
        return bad("notice must be an object of four keys");
    }
    std::string app_version, event, event_id, platform;
    if (!string_member(*body, "appVersion", app_version) || !string_member(*body, "event", event) ||
        !string_member(*body, "eventId", event_id) || !string_member(*body, "platform", platform)) {
        return bad("notice needs appVersion, event, eventId and platform texts");
    }
    if (!is_uuid_v4(event_id))
        return bad("eventId must be a lowercase version-4 UUID");
    if (platform != kPlatform)
        return bad("unknown platform");
    // Reached only after all checks pass, so diagnostics_notices lists accepted notices alone.
    diagnostics_.push_back(*body);
    return Answer::empty(204);
}

// Accepts a batch as a whole or not at all: one malformed event refuses everything and nothing is
// stored. An empty events array passes.
Answer ServiceState::telemetry(RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    if (bearer_account(request, nullptr) == nullptr) {
        return refuse(request, error_answer(401, "unauthorized", "sign in again"),
                      "missing or unknown bearer token");
    }
    if (!request.headers_with_prefix("x-zilvo-").empty()) {
        if (auto problem = check_device_headers(request)) {
            return refuse(request, error_answer(400, "invalid_device_headers", *problem), *problem);
        }
    }
    const auto body = request.json_body();
    const auto bad = [&](std::string problem) {
        return refuse(request, error_answer(400, "invalid_batch", problem), problem);
    };
    // As with notices, the count together with the five names below rules out extra keys.
    if (!body || !body->is_object() || body->size() != 5)
        return bad("batch must have five keys");
    std::string app_version, platform, session_id;
    if (!string_member(*body, "appVersion", app_version) ||
        !string_member(*body, "platform", platform) ||
        !string_member(*body, "sessionId", session_id) || !(*body)["events"].is_array() ||
        (*body)["schema"] != 1) {
        return bad("batch needs appVersion, events, platform, schema 1 and sessionId");
    }
    if (platform != kPlatform || !is_uuid_v4(session_id))
        return bad("bad platform or sessionId");
    for (const auto& event : (*body)["events"]) {
        // The coreVersion key must exist but may hold any value, even null. A negative or
        // fractional occurredAtMs fails the unsigned check. The outcome and durationMs keys go
        // together: an event with both or neither passes, one with just one of them does not.
        if (!event.is_object() || !event.contains("coreVersion") || !event["eventId"].is_string() ||
            !is_uuid_v4(event["eventId"].get<std::string>()) || !event["kind"].is_string() ||
            !event["occurredAtMs"].is_number_unsigned() ||
            event.contains("outcome") != event.contains("durationMs")) {
            return bad("malformed event");
        }
    }
    telemetry_.push_back(*body);
    return Answer::empty(204);
}

// Expects "windows/" and one more segment after the route prefix. "/api/app/updates/" is 17
// characters, and handle has already matched it, so the cut is in range:
// "/api/app/updates/windows/1.2.0" leaves "windows/1.2.0".
Answer ServiceState::update_manifest(RecordedRequest& request) {
    std::string_view rest = std::string_view(request.path).substr(17);
    // "windows/" is eight characters, so a size of 8 means nothing follows it. A further slash, as
    // in "windows/1.2.0/x", is refused too.
    if (!rest.starts_with("windows/") || rest.size() == 8 ||
        rest.substr(8).find('/') != std::string_view::npos) {
        return refuse(request, error_answer(404, "not_found", "no such release channel"),
                      "no such release channel");
    }
    // A missing cohort header is accepted; only a malformed one is refused.
    if (const auto cohort = request.header("x-zilvo-release-cohort");
        cohort && !is_lower_hex(*cohort, 64)) {
        return refuse(request, error_answer(400, "invalid_cohort", *cohort),
                      "release cohort must be 64 lowercase hex digits");
    }
    std::lock_guard lock(mutex_);
    // A body from set_update_manifest is sent exactly as given, without being parsed, so a test
    // can also serve broken JSON. Otherwise the reply repeats the path's last segment as
    // latestVersion: a request ending in "windows/1.2.0" is told "1.2.0".
    if (update_manifest_)
        return Answer::text(200, *update_manifest_, "application/json");
    return Answer::json(200, {{"latestVersion", std::string(rest.substr(8))}, {"changelog", ""}});
}

}  // namespace zilvo::test_service
