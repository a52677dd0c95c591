// Device registration, lease, profile and managed-configuration answers of ServiceState.

#include <algorithm>
#include <set>
#include <stdexcept>

#include "service_catalog.hpp"
#include "service_checks.hpp"
#include "service_state.hpp"

namespace zilvo::test_service {

namespace {

using ojson = nlohmann::ordered_json;

// Builds the plain error body. Callers pass it to refuse with a separate reason, which may be more
// exact than the message sent to the client.
Answer error_answer(int status, std::string_view code, std::string_view message) {
    return Answer::json(status, {{"error", code}, {"message", message}});
}

}  // namespace

// Registration can take two requests. The first passes the checks on account, headers and body and
// gets a challenge with status 200; the second adds challengeId and signature and gets a device id
// and a credential. A known device with its current credential, or a service with challenges
// turned off, needs only one. No device record is touched until every check has passed.
Answer ServiceState::device_register(RecordedRequest& request) {
    // Held to the end, so the device lookup, the count against the limit and the new record all
    // see the same list.
    std::lock_guard lock(mutex_);
    std::string token;
    Account* account = bearer_account(request, &token);
    if (account == nullptr) {
        return refuse(request, error_answer(401, "unauthorized", "sign in again"),
                      "missing or unknown bearer token");
    }
    if (auto problem = check_device_headers(request)) {
        return refuse(request, error_answer(400, "invalid_device_headers", *problem), *problem);
    }
    const auto invalid = [&](std::string problem) {
        return refuse(request, error_answer(400, "invalid_registration", problem), problem);
    };
    const auto body = request.json_body();
    if (!body || !body->is_object())
        return invalid("registration body must be a JSON object");
    static const std::set<std::string> known = {
        "challengeId",        "clientApp",      "clientVersion",   "deviceCredential",
        "deviceId",           "deviceName",     "devicePublicKey", "fingerprintHash",
        "fingerprintVersion", "installationId", "legacyDeviceId",  "osVersion",
        "platform",           "signature"};
    // Unknown keys are refused rather than ignored, so a misspelt optional key such as
    // "challengeID" is reported instead of silently dropping the challenge answer.
    for (const auto& [key, value] : body->items()) {
        if (!known.contains(key))
            return invalid("unexpected registration key " + key);
    }
    // string_member writes straight into the map and a failure returns at once, so past the loop
    // all nine texts are present.
    std::map<std::string, std::string> field;
    for (const char* key :
         {"clientApp", "clientVersion", "deviceName", "devicePublicKey", "fingerprintHash",
          "installationId", "legacyDeviceId", "osVersion", "platform"}) {
        if (!string_member(*body, key, field[key])) {
            return invalid(std::string("registration needs the text ") + key);
        }
    }
    const auto& version = (*body)["fingerprintVersion"];
    if (!version.is_number_unsigned() || version.get<unsigned>() != 2) {
        return invalid("fingerprintVersion must be the number 2");
    }
    // A device without an id must say so with null; leaving the key out is an error. contains runs
    // first because the lookups after it need the key to exist.
    if (!body->contains("deviceId") ||
        !((*body)["deviceId"].is_null() || (*body)["deviceId"].is_string())) {
        return invalid("deviceId must be present, a text or null");
    }
    const std::optional<std::string> body_device_id =
        (*body)["deviceId"].is_string() ? std::optional((*body)["deviceId"].get<std::string>())
                                        : std::nullopt;
    std::string body_credential;
    const bool has_credential = body->contains("deviceCredential");
    if (has_credential && !string_member(*body, "deviceCredential", body_credential)) {
        return invalid("deviceCredential must be a text");
    }
    std::string challenge_id;
    std::string signature;
    // Either key alone counts as an answer, so a half-sent pair fails the test below instead of
    // being taken for a first request.
    const bool answers_challenge = body->contains("challengeId") || body->contains("signature");
    if (answers_challenge && (!string_member(*body, "challengeId", challenge_id) ||
                              !string_member(*body, "signature", signature))) {
        return invalid("challengeId and signature go together, both texts");
    }

    // The body must describe the same device as the headers.
    const std::pair<const char*, const char*> pairs[] = {
        {"clientApp", "x-zilvo-client-app"},
        {"clientVersion", "x-zilvo-client-version"},
        {"osVersion", "x-zilvo-os-version"},
        {"platform", "x-zilvo-platform"},
        {"installationId", "x-zilvo-installation-id"},
        {"legacyDeviceId", "x-zilvo-legacy-device-id"},
        {"fingerprintHash", "x-zilvo-fingerprint-hash"},
        {"devicePublicKey", "x-zilvo-device-public-key"},
        {"deviceName", "x-zilvo-device-name"},
    };
    for (const auto& [key, header] : pairs) {
        const auto sent = request.header(header);
        // A sent header must equal the body text. Without the header only deviceName passes, the
        // one of these nine that check_device_headers lets a client leave out.
        if (sent ? *sent != field[key] : std::string_view(key) != "deviceName") {
            return invalid(std::string(key) + " does not match " + header);
        }
    }
    // Two optionals are compared: null in the body agrees only with an absent header, and a text
    // only with the same text.
    if (body_device_id != request.header("x-zilvo-device-id")) {
        return invalid("deviceId does not match x-zilvo-device-id");
    }
    // An absent header counts as different too. A credential sent only as a header is not compared
    // here and proves nothing below, where the body's copy is needed.
    if (has_credential && request.header("x-zilvo-device-credential") != body_credential) {
        return invalid("deviceCredential does not match x-zilvo-device-credential");
    }

    const std::string& public_key = field["devicePublicKey"];
    DeviceRecord* device = nullptr;
    for (auto& candidate : devices_) {
        // A device is found by account and key, and also by id when one was sent, so a client that
        // lost its id gets its old record back. An id that does not fit leaves device null, which
        // makes this a new device. Revoked records are found too, and the last match wins.
        if (candidate.account_token == token && candidate.public_key == public_key &&
            (!body_device_id || candidate.id == *body_device_id)) {
            device = &candidate;
        }
    }
    const auto active_devices = std::count_if(devices_.begin(), devices_.end(), [&](auto& d) {
        return d.account_token == token && !d.revoked;
    });
    // The limit applies only when no record was found: with a limit of 5 and five active devices,
    // a sixth key is refused while a known device may register again. The test comes before the
    // challenge, so none is handed out when there is no place left.
    if (device == nullptr && active_devices >= static_cast<long>(account->setup.device_limit)) {
        return refuse(
            request,
            Answer::json(403, {{"error", "device_limit"},
                               {"message", "device_limit: remove a device in your account"},
                               {"deviceAccess",
                                {{"status", "limit_exceeded"},
                                 {"deviceLimitExceeded", true},
                                 {"used", active_devices},
                                 {"limit", account->setup.device_limit}}}}),
            "device limit reached");
    }

    // Three ways lead to proven: challenges are turned off, a challenge is answered, or a known
    // device sends its valid credential. An answer is checked even when challenges are turned off,
    // and a bad one is refused.
    bool proven = !options_.challenge_new_devices;
    if (answers_challenge) {
        auto found = challenges_.find(challenge_id);
        // A challenge is tied to the account and key it was made for, so its id does not work with
        // another token or key. All four cases get the same answer.
        if (found == challenges_.end() || found->second.used || found->second.token != token ||
            found->second.public_key != public_key) {
            return refuse(request, error_answer(403, "challenge_unknown", "unknown challenge"),
                          "unknown or used challenge");
        }
        // Marked before the signature is checked, so a wrong signature also uses up the challenge
        // and the next try needs a new one.
        found->second.used = true;
        if (!verify_signature(public_key, found->second.payload, signature)) {
            return refuse(request,
                          error_answer(403, "challenge_signature_invalid", "signature rejected"),
                          "challenge signature does not verify");
        }
        proven = true;
    } else if (device != nullptr && has_credential && device->credential_valid &&
               device->credential == body_credential) {
        proven = true;  // a device re-registering with its valid credential
    }
    // Not a refusal: the client signs the whole payload text, prefix included, and registers again
    // with the challenge id. Only the challenge is stored here, so a device that does not answer
    // takes no place against the limit.
    if (!proven) {
        const std::string id = "ch_" + random_hex(8);
        const std::string payload = "zilvo-device-challenge:v1:" + random_hex(24);
        challenges_[id] = Challenge{payload, token, public_key, false};
        return Answer::json(200, {{"challenge", {{"id", id}, {"payload", payload}}}});
    }

    if (device == nullptr) {
        devices_.push_back({});
        device = &devices_.back();
        device->id = "dev_" + random_hex(8);
        device->account_token = token;
        device->public_key = public_key;
    }
    // Runs for new and known devices alike. The id, account and key stay, while the rest follows
    // the latest request, so the installation id may change under the same key.
    device->installation_id = field["installationId"];
    device->legacy_device_id = field["legacyDeviceId"];
    device->fingerprint = field["fingerprintHash"];
    device->name = field["deviceName"];
    device->os_version = field["osVersion"];
    // Each successful registration replaces the credential, so the old one no longer matches in
    // device_lease. It also lifts a revocation, since revoked is cleared below.
    device->credential = "dcred_" + random_hex(24);
    device->credential_valid = true;
    device->revoked = false;
    ++device->registrations;
    const ojson answer{{"currentDevice",
                        {{"id", device->id},
                         {"name", device->name},
                         {"platform", kPlatform},
                         {"clientApp", field["clientApp"]},
                         {"clientVersion", field["clientVersion"]},
                         {"status", "active"},
                         {"isCurrent", true}}},
                       {"deviceCredential", device->credential}};
    return Answer::text(200, answer.dump(), "application/json");
}

// Tells a client whether its device may go on: 204 without a body for yes, 403 with a deviceAccess
// status for no. The method itself changes no device record.
Answer ServiceState::device_lease(RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    std::string token;
    Account* account = bearer_account(request, &token);
    if (account == nullptr) {
        return refuse(request, error_answer(401, "unauthorized", "sign in again"),
                      "missing or unknown bearer token");
    }
    if (auto problem = check_device_headers(request)) {
        return refuse(request, error_answer(400, "invalid_device_headers", *problem), *problem);
    }
    const auto verdict = [&](const char* status, std::string reason) {
        return refuse(request, Answer::json(403, {{"deviceAccess", {{"status", status}}}}),
                      std::move(reason));
    };
    // The order from here on decides which status is reported when several apply: a revoked device
    // with a wrong credential reads "revoked", and a disabled subscription shows only once the
    // device itself has passed.
    DeviceRecord* device = identified_device(request, token);
    if (device == nullptr)
        return verdict("unknown", "device not known for this account");
    if (device->revoked)
        return verdict("revoked", "device revoked");
    // An absent credential header compares as different from the stored one, so it ends here as
    // well.
    if (!device->credential_valid ||
        request.header("x-zilvo-device-credential") != device->credential) {
        return verdict("credential_expired", "device credential expired or wrong");
    }
    if (account->setup.subscription_disabled) {
        return verdict("subscription_disabled", "subscription disabled");
    }
    return Answer::empty(204);
}

// Reads devices_ without taking a lock, so the caller must hold mutex_, as profile_session does. A
// null device stands for a client that was not recognised and gets the unbound answer.
nlohmann::ordered_json ServiceState::profile_locked(const std::string& token,
                                                    const Account& account,
                                                    const DeviceRecord* device) const {
    const auto now = std::chrono::system_clock::now();
    const bool disabled = account.setup.subscription_disabled;
    // 30 days ahead, in step with daysLeft below. For a disabled subscription daysLeft drops to 0
    // while endsAt keeps this date.
    const std::string ends_at = iso_time(now + std::chrono::hours(24 * 30));
    const char* created = "2026-01-01T00:00:00Z";
    const ojson& servers = catalog::servers();

    ojson devices = ojson::array();
    std::uint64_t used = 0;
    for (const auto& entry : devices_) {
        if (entry.account_token != token)
            continue;
        // Adds 1 for an active record and 0 for a revoked one: two active and one revoked give
        // three list entries and a used of 2.
        used += !entry.revoked;
        devices.push_back({{"id", entry.id},
                           {"fingerprint", entry.fingerprint},
                           {"label", entry.name},
                           {"name", entry.name},
                           {"platform", kPlatform},
                           {"clientApp", kClientApp},
                           {"clientVersion", "2.5.1"},
                           {"status", entry.revoked ? "revoked" : "active"},
                           {"isCurrent", device != nullptr && device->id == entry.id},
                           {"lastSeenAt", iso_time(now)},
                           {"firstSeenAt", created},
                           {"createdAt", created},
                           {"serverCount", servers.size()}});
    }
    ojson current = nullptr;
    ojson access;
    if (device != nullptr) {
        current = {{"id", device->id},           {"name", device->name},
                   {"platform", kPlatform},      {"clientApp", kClientApp},
                   {"clientVersion", "2.5.1"},   {"status", device->revoked ? "revoked" : "active"},
                   {"isCurrent", true},          {"firstSeenAt", created},
                   {"lastSeenAt", iso_time(now)}};
        // Revocation takes precedence over a disabled subscription. canUseDesktop follows
        // revocation alone, so with a disabled subscription it stays true and only the status
        // tells.
        access = {{"status", device->revoked ? "revoked"
                             : disabled      ? "subscription_disabled"
                                             : "active"},
                  {"canUseDesktop", !device->revoked},
                  {"deviceBound", true},
                  {"deviceRevoked", device->revoked},
                  {"deviceLimitExceeded", false},
                  {"rebindRequired", false}};
    } else {
        access = {{"status", disabled ? "subscription_disabled" : "unbound"},
                  {"canUseDesktop", true},
                  {"deviceBound", false},
                  {"deviceRevoked", false},
                  {"deviceLimitExceeded", false},
                  {"rebindRequired", false}};
    }
    access["used"] = used;
    access["limit"] = account.setup.device_limit;
    access["message"] = nullptr;

    // The credential at the end is given back only for a recognised device whose credential is
    // still valid; otherwise it is null.
    return {{"profileSchema", 2},
            {"app",
             {{"profileVersion", 1},
              {"minDesktopVersion", "2.5.0"},
              {"configTtlSeconds", 86400},
              {"capabilities",
               {"managed-sing-box-config-v1", "offline-uri-fallback-v1",
                "transport-capabilities-v1"}}}},
            {"user",
             {{"id", account.id},
              {"externalUserId", nullptr},
              {"telegramId", nullptr},
              {"telegramChatId", nullptr},
              {"handle", "tester"},
              {"subscriptionStatus", disabled ? "disabled" : "active"},
              {"status", "active"},
              {"tier", "premium"},
              {"subscriptionTariff", "month"},
              {"expiresAt", ends_at},
              {"createdAt", created},
              {"updatedAt", created},
              {"trafficLimitBytes", 107374182400ULL},
              {"trafficUsedBytes", 1073741824ULL},
              {"displayName", account.setup.display_name},
              {"clientId", nullptr}}},
            {"servers", servers},
            {"links", ojson::array()},
            {"devices", devices},
            {"sessions", ojson::array()},
            {"currentDevice", current},
            {"deviceAccess", access},
            {"subscription",
             {{"status", disabled ? "disabled" : "active"},
              {"endsAt", ends_at},
              {"daysLeft", disabled ? 0 : 30},
              {"expiringSoon", false}}},
            {"deviceCredential", device != nullptr && device->credential_valid
                                     ? ojson(device->credential)
                                     : ojson(nullptr)}};
}

// Serves both the profile and the managed configuration. Account and device headers are checked
// for both before the paths part.
Answer ServiceState::profile_session(RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    std::string token;
    Account* account = bearer_account(request, &token);
    if (account == nullptr) {
        return refuse(request, error_answer(401, "unauthorized", "sign in again"),
                      "missing or unknown bearer token");
    }
    if (auto problem = check_device_headers(request)) {
        return refuse(request, error_answer(400, "invalid_device_headers", *problem), *problem);
    }
    // Leaves before the query check because the managed request has three more pairs in front;
    // managed_config makes that check itself on the remaining pairs.
    if (request.query_value("format"))
        return managed_config(request, *account);
    if (auto problem = check_device_query(request)) {
        return refuse(request, error_answer(400, "invalid_device_query", *problem), *problem);
    }
    // A body set for the account replaces the built profile, but only after the request has passed
    // the same checks. The device is not looked up then.
    if (account->profile_body) {
        return Answer::text(200, *account->profile_body, "application/json");
    }
    DeviceRecord* device = identified_device(request, token);
    // A wrong or absent credential is not refused, unlike in device_lease: the client gets the
    // profile of an unbound one, with currentDevice null, though its record is still in the
    // devices list.
    if (device != nullptr && request.header("x-zilvo-device-credential") != device->credential) {
        device = nullptr;
    }
    return Answer::text(200, profile_locked(token, *account, device).dump(), "application/json");
}

// Runs with mutex_ already held by profile_session and takes no lock itself. The account is not
// consulted: the result depends on the request and the catalog.
Answer ServiceState::managed_config(RecordedRequest& request, const Account&) {
    // The managed request puts format, server and transport ahead of the device pairs.
    if (request.query.size() < 3 || request.query[0].first != "format" ||
        request.query[1].first != "server" || request.query[2].first != "transport") {
        return refuse(request, error_answer(400, "invalid_request", "format, server, transport"),
                      "managed config query must begin with format, server, transport");
    }
    if (request.query[0].second != "sing-box") {
        return refuse(request, error_answer(400, "unsupported_format", request.query[0].second),
                      "unsupported format " + request.query[0].second);
    }
    // Cut from a copy, so that request keeps its full query for refuse and for the references
    // taken below. An ordinary request's fourteen pairs become the eleven device pairs.
    RecordedRequest device_part = request;
    device_part.query.erase(device_part.query.begin(), device_part.query.begin() + 3);
    if (auto problem = check_device_query(device_part)) {
        return refuse(request, error_answer(400, "invalid_device_query", *problem), *problem);
    }
    const std::string& server_code = request.query[1].second;
    const std::string& transport = request.query[2].second;
    std::string problem;
    // The catalog:: prefix is needed, since the plain name would mean this method. Without a
    // result, problem holds a text such as "unknown server xx-1", which serves as both message and
    // reason.
    const auto config = catalog::managed_config(server_code, transport, problem);
    if (!config) {
        return refuse(request, error_answer(404, "not_available", problem), problem);
    }
    return Answer::text(200, config->dump(), "application/json");
}

}  // namespace zilvo::test_service
