// The one-time web ticket, the managed core configuration, the diagnostics upload and the
// telemetry batch.

#include <fmt/format.h>

#include "model/backend_endpoint.hpp"
#include "service/backend_client.hpp"
#include "service/backend_client_internal.hpp"
#include "support/text.hpp"

namespace zilvo::backend_client {
namespace {

// The managed configuration's refusals of the sign-in.
bool is_refusal(int status) {
    // Used twice by fetch_singbox_config, to skip the body and then to pick the error. A status
    // added here therefore loses its body text as well.
    return status == 401 || status == 403 || status == 410;
}

}  // namespace

// Exchanges the sign-in token for a ticket and returns the ticket's text. Each way to fail has its
// own message: no token, bad address, no answer, refusal, broken body, bad JSON, no ticket.
std::expected<std::string, BackendClientError> BackendClient::create_web_ticket(
    std::string_view configured, std::string_view token, const cancel::CancelToken& cancel) const {
    // A blank token ends here, before an address is built or anything is sent.
    if (text::trim(token).empty()) {
        return std::unexpected(BackendClientError::not_connected());
    }
    auto address = backend_endpoint::api_url(configured, "/api/app/auth/web-ticket");
    if (!address) {
        return std::unexpected(BackendClientError::message(address.error()));
    }
    http::Request request;
    request.method = http::Method::Post;
    request.url = address->href();
    detail::add_bearer(request.headers, token);
    detail::add_device_headers(request.headers);
    // The answer carries a one-time ticket, so no cache on the way may keep it.
    request.headers.push_back({"Cache-Control", "no-store"});
    request.cancel = cancel;
    // The body of a refusal is not read, which is why the "denied" error below can name only the
    // status.
    request.body_read = detail::success_only;

    auto answer = detail::exchange(http_, request);
    if (!answer) {
        return std::unexpected(
            BackendClientError::message("web ticket request failed: " + answer.error().display()));
    }
    if (!answer->success()) {
        return std::unexpected(BackendClientError::message(
            "web ticket denied: " + detail::http_status(answer->status), answer->status));
    }
    // The status line can arrive and the body still fail. The body is then empty, and without this
    // check the transport failure would be reported as a JSON error.
    if (answer->body_error) {
        return std::unexpected(BackendClientError::message("web ticket response failed: " +
                                                           answer->body_error->display()));
    }
    auto value = json::parse(answer->body);
    if (!value) {
        return std::unexpected(
            BackendClientError::message("web ticket response failed: " + value.error().message()));
    }
    // {"ticket":"abc"} returns "abc". An array, an object without the key or {"ticket":5} falls
    // through to "web ticket missing".
    if (value->is_object()) {
        const auto ticket = value->find("ticket");
        if (ticket != value->end() && ticket->is_string()) {
            return ticket->get<std::string>();
        }
    }
    return std::unexpected(BackendClientError::message("web ticket missing"));
}

// Downloads the sing-box configuration for one server and transport and returns it as parsed JSON.
// Only the syntax is checked: an array or a bare number would be returned too, so the caller has
// to check the shape.
std::expected<nlohmann::json, BackendClientError> BackendClient::fetch_singbox_config(
    std::string_view configured, std::string_view token, std::string_view server_code,
    std::string_view transport_mode, const cancel::CancelToken& cancel) const {
    // A view into the caller's token, not a copy. The trimmed form is what goes into the bearer
    // header.
    const std::string_view trimmed = text::trim(token);
    if (trimmed.empty()) {
        return std::unexpected(BackendClientError::not_connected());
    }
    auto address = profile_url(configured);
    if (!address) {
        return std::unexpected(BackendClientError::message(address.error()));
    }
    address->append_query_pairs({
        {"format", "sing-box"},
        {"server", std::string(server_code)},
        {"transport", std::string(transport_query(transport_mode))},
    });
    // The device is described twice in this request, here in the query and below in the headers.
    append_device_query(*address);
    http::Request request;
    request.method = http::Method::Get;
    request.url = address->href();
    detail::add_bearer(request.headers, trimmed);
    request.headers.push_back({"Cache-Control", "no-cache, no-store"});
    detail::add_device_headers(request.headers);
    // The download has a time limit of its own; the ticket and diagnostics requests in this file
    // set none.
    request.total_timeout = limits_.managed_config;
    request.cancel = cancel;
    // Chooses by status how much of the body to read: nothing for 401, 403 and 410, the whole for
    // 2xx, an excerpt for the rest. For example, a 410 is skipped while a 500 keeps some text to
    // quote.
    request.body_read = [](int status) {
        if (is_refusal(status)) {
            return http::BodyRead::Skip;
        }
        return detail::success_or_excerpt(status);
    };

    auto answer = detail::exchange(http_, request);
    if (!answer) {
        return std::unexpected(
            BackendClientError::message("sing-box config failed: " + answer.error().display()));
    }
    // Must come before the general failure check. These statuses are not 2xx either, and would
    // otherwise become a quoting error with an empty quote instead of a rejection.
    if (is_refusal(answer->status)) {
        return std::unexpected(BackendClientError::rejected(answer->status));
    }
    if (!answer->success()) {
        return std::unexpected(BackendClientError::quoting(
            fmt::format("sing-box config failed: {}; ", detail::http_status(answer->status)),
            body_excerpt(answer->body), answer->status));
    }
    auto value = json::parse(answer->body);
    if (!value) {
        return std::unexpected(
            BackendClientError::message("sing-box json failed: " + value.error().message()));
    }
    return std::move(*value);
}

// Uploads a report with or without a sign-in, so that a user who is not signed in can send one
// too. The sign-in also goes into the choice of address.
std::expected<void, BackendClientError> BackendClient::send_desktop_diagnostics(
    std::string_view configured, std::optional<std::string_view> sign_in,
    const nlohmann::json& report, const cancel::CancelToken& cancel) const {
    auto address = desktop_diagnostics_url(configured, sign_in);
    if (!address) {
        return std::unexpected(BackendClientError::message(address.error()));
    }
    http::Request request;
    request.method = http::Method::Post;
    request.url = address->href();
    // With no sign-in, or one that yields an empty token, the request carries neither the bearer
    // nor the device headers. A sign-in whose token cannot be read stops the upload instead of
    // sending it anonymously.
    if (sign_in) {
        auto token = profile_token(*sign_in);
        if (!token) {
            return std::unexpected(BackendClientError::message(token.error()));
        }
        if (!token->empty()) {
            detail::add_bearer(request.headers, *token);
            detail::add_device_headers(request.headers);
        }
    }
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = json::dump(report);
    request.cancel = cancel;
    // Nothing in a successful answer is used, so only a failure's body is read, for the error
    // text.
    request.body_read = detail::excerpt_of_failure;

    auto answer = detail::exchange(http_, request);
    if (!answer) {
        return std::unexpected(
            BackendClientError::message("diagnostics upload failed: " + answer.error().display()));
    }
    if (!answer->success()) {
        return std::unexpected(BackendClientError::quoting(
            fmt::format("diagnostics upload failed: {}; ", detail::http_status(answer->status)),
            summarize_http_error_body(answer->body), answer->status));
    }
    return {};
}

// Only builds the request; sending it and judging the answer are left to the caller. The time
// limit is set here, but the cancel token and the choice of how much body to read stay at their
// defaults unless the caller sets them.
std::expected<http::Request, BackendClientError> BackendClient::telemetry_request(
    std::string_view configured, std::string_view sign_in, const nlohmann::json& batch) const {
    auto address = device_api_url(configured, sign_in, "/api/app/telemetry", "desktop metrics");
    if (!address) {
        return std::unexpected(BackendClientError::message(address.error()));
    }
    auto token = profile_token(sign_in);
    if (!token) {
        return std::unexpected(BackendClientError::message(token.error()));
    }
    http::Request request;
    request.method = http::Method::Post;
    request.url = address->href();
    detail::add_device_headers(request.headers);
    detail::add_bearer(request.headers, *token);
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = json::dump(batch);
    request.total_timeout = limits_.telemetry;
    return request;
}

}  // namespace zilvo::backend_client
