// Device registration (with the signed challenge) and the device lease.

#include <fmt/format.h>

#include "service/backend_client.hpp"
#include "service/backend_client_internal.hpp"
#include "storage/secure_storage.hpp"

namespace zilvo::backend_client {

using device_identity_service::DeviceIdentityService;

// Builds the JSON text that post_device_register sends. One registration may need it twice with
// the same snapshot: first without a proof, then with the signed answer to the service's
// challenge, so the two bodies differ only in "challengeId" and "signature".
std::string registration_body(const DeviceIdentitySnapshot& snapshot,
                              const std::optional<DeviceProof>& proof) {
    // An untyped object: the members go out sorted by key.
    nlohmann::json body = nlohmann::json::object();
    // Without a proof both keys are left out altogether, not sent as null.
    if (proof) {
        body["challengeId"] = proof->challenge_id;
        body["signature"] = proof->signature;
    }
    body["clientApp"] = snapshot.client_app;
    body["clientVersion"] = snapshot.client_version;
    // Also left out when there is no value to send, unlike "deviceId" below, which is present in
    // every body.
    if (auto credential = device_credential_header(snapshot)) {
        body["deviceCredential"] = std::move(*credential);
    }
    // A device with no id yet sends an explicit null. Both arms are wrapped in nlohmann::json
    // because a string and nullptr have no common type for the conditional operator.
    body["deviceId"] =
        snapshot.device_id ? nlohmann::json(*snapshot.device_id) : nlohmann::json(nullptr);
    body["deviceName"] = snapshot.device_name;
    body["devicePublicKey"] = snapshot.device_public_key;
    body["fingerprintHash"] = snapshot.fingerprint_hash;
    body["fingerprintVersion"] = snapshot.fingerprint_version;
    body["installationId"] = snapshot.installation_id;
    body["legacyDeviceId"] = snapshot.legacy_device_id;
    body["osVersion"] = snapshot.os_version;
    body["platform"] = snapshot.platform;
    return json::dump(body);
}

// Hands the id and credential of a registration answer to the identity service. The optionals hold
// views into `outcome`, so they are valid only while it lives. A part missing from the answer is
// passed as empty, and save_backend_binding then leaves the stored value as it was.
std::expected<void, std::string> save_registration_response(const DeviceRegisterOutcome& outcome) {
    std::optional<std::string_view> device_id;
    if (outcome.current_device && outcome.current_device->id) {
        device_id = *outcome.current_device->id;
    }
    std::optional<std::string_view> credential;
    if (outcome.device_credential) {
        credential = *outcome.device_credential;
    }
    if (auto saved = DeviceIdentityService::save_backend_binding(device_id, credential); !saved) {
        return std::unexpected(saved.error().display());
    }
    return {};
}

// Sends one registration request and reads the answer; it neither signs nor stores anything. A
// challenge in the answer is still a success here, and ensure_device_registered deals with it.
std::expected<DeviceRegisterOutcome, BackendClientError> BackendClient::post_device_register(
    const url::Url& address, std::string_view token, const DeviceIdentitySnapshot& snapshot,
    const std::optional<DeviceProof>& proof, const cancel::CancelToken& cancel) const {
    http::Request request;
    request.method = http::Method::Post;
    request.url = address.href();
    detail::add_bearer(request.headers, token);
    detail::add_device_headers(request.headers);
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = registration_body(snapshot, proof);
    request.cancel = cancel;
    request.body_read = detail::success_or_excerpt;

    // The error branch covers only the case where no answer arrived. An HTTP refusal is an answer,
    // and is turned into an error further down.
    auto answer = detail::exchange(http_, request);
    if (!answer) {
        return std::unexpected(
            BackendClientError::message("device register failed: " + answer.error().display()));
    }
    if (answer->success()) {
        auto outcome = json::read<DeviceRegisterOutcome>(answer->body);
        if (!outcome) {
            return std::unexpected(BackendClientError::message("device register json failed: " +
                                                               outcome.error().message()));
        }
        return std::move(*outcome);
    }
    // The status travels beside the text, so a caller can branch on the number without parsing the
    // message.
    return std::unexpected(BackendClientError::quoting(
        fmt::format("device register failed: {}; ", detail::http_status(answer->status)),
        body_excerpt(answer->body), answer->status));
}

namespace {

// The text at "/deviceAccess/status" of a JSON body, if there is one.
std::optional<std::string> device_access_status(std::string_view body) {
    // Every level is checked before it is used, because get<std::string>() throws on another type.
    // {"deviceAccess":{"status":"unknown"}} gives "unknown"; {"deviceAccess":null}, an array or
    // text that is not JSON gives nullopt.
    auto value = json::parse(body);
    if (!value || !value->is_object()) {
        return std::nullopt;
    }
    const auto access = value->find("deviceAccess");
    if (access == value->end() || !access->is_object()) {
        return std::nullopt;
    }
    const auto status = access->find("status");
    if (status == access->end() || !status->is_string()) {
        return std::nullopt;
    }
    return status->get<std::string>();
}

}  // namespace

// Asks the service whether the stored registration still holds, with a POST that has no body. A
// 2xx means Valid, a 403 is sorted by the status text in its body, and everything else becomes an
// error, so "register again" is reported only when the service says so.
std::expected<DeviceLeaseState, BackendClientError> BackendClient::validate_device_lease(
    std::string_view configured, std::string_view link, const cancel::CancelToken& cancel) const {
    auto address = device_lease_url(configured, link);
    if (!address) {
        return std::unexpected(BackendClientError::message(address.error()));
    }
    auto token = profile_token(link);
    if (!token) {
        return std::unexpected(BackendClientError::message(token.error()));
    }
    http::Request request;
    request.method = http::Method::Post;
    request.url = address->href();
    detail::add_bearer(request.headers, *token);
    detail::add_device_headers(request.headers);
    request.cancel = cancel;
    // For a 2xx the status line is the whole answer. The excerpt of a failure is needed because
    // the 403 branch looks for the device status in it.
    request.body_read = detail::excerpt_of_failure;

    auto answer = detail::exchange(http_, request);
    if (!answer) {
        return std::unexpected(
            BackendClientError::message("device lease failed: " + answer.error().display()));
    }
    if (answer->success()) {
        return DeviceLeaseState::Valid;
    }
    if (answer->status == 401) {
        return std::unexpected(BackendClientError::rejected(401));
    }
    if (answer->status == 403) {
        // An excerpt that does not parse gives an empty optional, which equals none of the words
        // below, so the answer ends as a plain 403 rejection. The words are compared exactly,
        // upper and lower case included.
        const auto status = device_access_status(answer->body);
        if (status == "credential_expired" || status == "unknown") {
            return DeviceLeaseState::NeedsRegistration;
        }
        if (status == "subscription_disabled") {
            return DeviceLeaseState::SubscriptionDisabled;
        }
        return std::unexpected(BackendClientError::rejected(403));
    }
    return std::unexpected(BackendClientError::quoting(
        fmt::format("device lease failed: {}; ", detail::http_status(answer->status)),
        body_excerpt(answer->body), answer->status));
}

// Brings the device to a registered state: check the existing lease, drop a credential the service
// no longer accepts, register, answer a challenge if one comes, store the result. Each step
// depends on the one before it, and an error from a request ends the sequence.
std::expected<void, BackendClientError> BackendClient::ensure_device_registered(
    std::string_view configured, std::string_view link, const auth_gate::SignInScope& scope) const {
    auto identity = DeviceIdentityService::load_or_create();
    if (!identity) {
        return std::unexpected(BackendClientError::message(identity.error().display()));
    }
    // The lease is worth checking only when both the id and the credential are there. With either
    // one missing, control goes straight to registration.
    if (identity->device_id && identity->has_device_credential) {
        auto lease = validate_device_lease(configured, link, scope.cancel);
        // A failed check, such as a 401 or a lost connection, does not lead to a new registration;
        // the caller gets the error.
        if (!lease) {
            return std::unexpected(std::move(lease.error()));
        }
        // SubscriptionDisabled returns success just like Valid, so success from this method does
        // not mean that the subscription is active.
        if (*lease != DeviceLeaseState::NeedsRegistration) {
            return {};
        }
        // The guard lives only for this block, so it is not held during the requests that follow.
        // When lock_for_store() gives none, the credential stays and registration goes on.
        if (auto guard = scope.lock_for_store()) {
            // A credential that cannot be deleted is still sent; the service decides.
            (void)DeviceIdentityService::clear_session_credential();
        }
    }

    // Again, so that a credential deleted above is no longer reported.
    auto snapshot = DeviceIdentityService::load_or_create();
    if (!snapshot) {
        return std::unexpected(BackendClientError::message(snapshot.error().display()));
    }
    auto address = device_register_url(configured, link);
    if (!address) {
        return std::unexpected(BackendClientError::message(address.error()));
    }
    auto token = profile_token(link);
    if (!token) {
        return std::unexpected(BackendClientError::message(token.error()));
    }
    // The first attempt carries no proof. The service either accepts it or answers with a
    // challenge.
    auto outcome = post_device_register(*address, *token, *snapshot, std::nullopt, scope.cancel);
    if (!outcome) {
        return std::unexpected(std::move(outcome.error()));
    }
    if (outcome->challenge) {
        // The payload is signed with the stored device key. Loading the snapshot has already
        // created that key if it was missing, so the signature matches the devicePublicKey sent in
        // both requests.
        auto signature = DeviceIdentityService::sign_challenge_payload(outcome->challenge->payload);
        if (!signature) {
            return std::unexpected(BackendClientError::message(signature.error().display()));
        }
        DeviceProof proof{outcome->challenge->id, std::move(*signature)};
        // The answer to the proof is stored as it is, even if it asks again.
        outcome = post_device_register(*address, *token, *snapshot, proof, scope.cancel);
        if (!outcome) {
            return std::unexpected(std::move(outcome.error()));
        }
    }
    // Without the guard the answer is dropped and the method still returns success, so success
    // alone does not prove that the binding was written.
    if (auto guard = scope.lock_for_store()) {
        if (auto saved = save_registration_response(*outcome); !saved) {
            return std::unexpected(BackendClientError::message(std::move(saved.error())));
        }
    }
    return {};
}

}  // namespace zilvo::backend_client
