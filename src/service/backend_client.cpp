/*
 * Builds the addresses, headers and queries of the service's API, sends requests and turns their
 * outcomes into values or error texts. A request starts from an address function, gains the device
 * query, bearer token and device headers, and goes through detail::exchange, which keeps a
 * received status apart from a failure to get any answer. fetch_profile shows this path from end
 * to end. The device identity is loaded anew for each query and header set instead of being held
 * in the client. Text quoted from an error body is redacted before it is shortened.
 */
#include "service/backend_client.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "model/app_version.hpp"
#include "model/backend_endpoint.hpp"
#include "service/backend_client_internal.hpp"
#include "storage/logs_store.hpp"
#include "storage/secure_storage.hpp"
#include "support/text.hpp"

namespace zilvo::backend_client {

using device_identity_service::DeviceIdentityService;

std::string user_agent() {
    return fmt::format("ZILVO VPN Desktop/{}", app_version());
}

BackendClientError BackendClientError::quoting(std::string own, std::string_view quoted,
                                               int status) {
    // The mark is taken before the quote is appended. With own text "lease: " quote_at is 7, and
    // own_text later returns just those 7 characters.
    BackendClientError error = message(std::move(own), status);
    error.quote_at = error.text.size();
    error.text.append(quoted);
    return error;
}

std::string BackendClientError::display() const {
    // There is no default case, so a compiler that warns about unhandled enumerators points here
    // when a Kind is added.
    switch (kind) {
        case Kind::Rejected:
            return "desktop profile authorization rejected: HTTP " + http::status_text(status);
        case Kind::NotConnected:
            return "profile token is not connected";
        case Kind::Message:
            break;
    }
    return text;
}

std::string BackendClientError::own_text() const {
    // Without a quote quote_at is npos, which is never below the size, so the full text is
    // returned. An empty quote leaves quote_at equal to the size and gives the same result.
    if (kind == Kind::Message && quote_at < text.size()) {
        return text.substr(0, quote_at);
    }
    return display();
}

// ---------------------------------------------------------------------------------------------

namespace {

// The comparison is case-sensitive and decides in both device_api_url and profile_token whether
// the text is parsed as a link or taken as a bare token.
bool is_web_link(std::string_view link) {
    return link.starts_with("http://") || link.starts_with("https://");
}

}  // namespace

std::expected<url::Url, std::string> device_api_url(std::string_view configured,
                                                    std::string_view link, std::string_view path,
                                                    std::string_view label) {
    // A bare token or an empty link says nothing about an address, so only the configured base is
    // used. `label` serves the error texts alone.
    if (!is_web_link(link)) {
        auto address = backend_endpoint::api_url(configured, path);
        if (!address) {
            return std::unexpected(fmt::format("invalid {} endpoint: {}", label, address.error()));
        }
        return address;
    }
    auto parsed = url::Url::parse(link);
    if (!parsed) {
        return std::unexpected(fmt::format("invalid profile link: {}", parsed.error().message()));
    }
    // The link and the configured base are both handed over, and the base is chosen there. Its
    // error is returned as it is, without the label.
    auto base = backend_endpoint::api_base_for_profile_link(*parsed, configured);
    if (!base) {
        return base;
    }
    auto address = base->join(path);
    // Worded like the failure in the bare-token branch, so an endpoint error reads the same
    // whichever way the base was found.
    if (!address) {
        return std::unexpected(
            fmt::format("invalid {} endpoint: {}", label, address.error().message()));
    }
    return std::move(*address);
}

// Takes no link, unlike the device addresses: the profile request carries its token in the
// Authorization header instead.
std::expected<url::Url, std::string> profile_url(std::string_view configured) {
    return backend_endpoint::api_url(configured, "/api/app/profile/session");
}

std::expected<url::Url, std::string> device_register_url(std::string_view configured,
                                                         std::string_view link) {
    return device_api_url(configured, link, "/api/v2/devices/register", "device register");
}

std::expected<url::Url, std::string> device_lease_url(std::string_view configured,
                                                      std::string_view link) {
    return device_api_url(configured, link, "/api/v2/devices/lease", "device lease");
}

std::expected<url::Url, std::string> desktop_diagnostics_url(std::string_view configured,
                                                             std::optional<std::string_view> link) {
    // An absent link and an empty one are treated alike, as no sign-in. The empty text also sends
    // device_api_url down its configured-base branch.
    const std::string_view given = link.value_or("");
    const std::string_view path =
        given.empty() ? "/api/app/diagnostics/preauth" : "/api/app/diagnostics";
    return device_api_url(configured, given, path, "desktop diagnostics");
}

// ---------------------------------------------------------------------------------------------

std::expected<std::string, std::string> profile_token(std::string_view link) {
    // Blank input is not an error here: it succeeds with an empty token, so callers that need one
    // must check.
    if (!is_web_link(link)) {
        return std::string(text::trim(link));
    }
    auto parsed = url::Url::parse(link);
    if (!parsed) {
        return std::unexpected(fmt::format("invalid profile link: {}", parsed.error().message()));
    }
    auto segments = parsed->path_segments();
    if (!segments || segments->empty() || segments->back().empty()) {
        return std::unexpected(std::string("profile token is missing in link"));
    }
    return std::string(segments->back());
}

std::string_view transport_query(std::string_view mode) {
    struct Row {
        std::string_view mode;
        std::string_view value;
    };
    // Several spellings map to one value, for example "hysteria2" to "hy2". Matching is exact and
    // each mode appears once, so row order does not matter. The returned views point at string
    // literals and stay valid after the call.
    static constexpr Row kRows[] = {
        {"ws", "ws"},
        {"websocket", "ws"},
        {"vless-ws", "ws"},
        {"vless-ws-tls", "ws"},
        {"hy2", "hy2"},
        {"hysteria2", "hy2"},
        {"grpc", "grpc"},
        {"vless-grpc", "grpc"},
        {"xhttp", "xhttp"},
        {"vless-xhttp", "xhttp"},
        {"reality", "reality"},
        {"vless", "reality"},
        {"vless-reality", "reality"},
        {"vless-reality-vision", "reality"},
        {"vless-encryption", "vless-encryption"},
        {"vless-encryption-finalmask", "vless-encryption"},
        {"finalmask", "vless-encryption"},
    };
    for (const Row& row : kRows) {
        if (row.mode == mode) {
            return row.value;
        }
    }
    return "auto";
}

std::string summarize_http_error_body(std::string_view body) {
    // Redaction comes before the cut to 400 characters, since a secret split by the cut might no
    // longer be recognised. `trimmed` is a view into this string, which must therefore outlive it.
    const std::string redacted = logs_store::LogsStore::redact_text(text::from_utf8_lossy(body));
    const std::string_view trimmed = text::trim(redacted);
    if (trimmed.empty()) {
        return "empty response";
    }
    // A whole error page would add nothing readable to a message. Only these two exact openings
    // count, and other markup is quoted like plain text.
    if (trimmed.starts_with("<!DOCTYPE html") || trimmed.starts_with("<html")) {
        return "server returned an HTML error page";
    }
    return std::string(text::first_chars(trimmed, kQuotedBodyChars));
}

// Unlike summarize_http_error_body it puts no words in place of a body: an empty one gives an
// empty string and HTML is quoted.
std::string body_excerpt(std::string_view body) {
    const std::string redacted = logs_store::LogsStore::redact_text(text::from_utf8_lossy(body));
    return std::string(text::first_chars(redacted, kQuotedBodyChars));
}

// ---------------------------------------------------------------------------------------------

void insert_header(http::Headers& headers, std::string_view name, std::string_view value) {
    // The bytes are read as unsigned: with a signed char, those from 0x80 up would be negative,
    // count as below 0x20 and drop each value with non-ASCII text. A refused value leaves the list
    // unchanged, so a device name with a line break costs its own header, not the request.
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            return;
        }
    }
    // Names are compared byte for byte, so replacing works only when callers spell a name the same
    // way, as the lowercase device headers do.
    for (http::Header& header : headers) {
        if (header.name == name) {
            header.value = std::string(value);
            return;
        }
    }
    headers.push_back({std::string(name), std::string(value)});
}

std::optional<std::string> device_credential_header(const DeviceIdentitySnapshot& snapshot) {
    // Checked first so that the secret store is not opened for a device that has no credential.
    if (!snapshot.has_device_credential) {
        return std::nullopt;
    }
    auto stored = secure_storage::SecureStorage::get_device_credential();
    // Two layers are tested: the read itself may fail, or it may succeed and find nothing. Both
    // mean no header.
    if (!stored || !*stored) {
        return std::nullopt;
    }
    return std::move(**stored);
}

http::Headers device_headers_for(const DeviceIdentitySnapshot& snapshot) {
    http::Headers headers;
    // Eleven fixed headers plus the two optional ones below.
    headers.reserve(13);
    insert_header(headers, "x-zilvo-client-app", snapshot.client_app);
    insert_header(headers, "x-zilvo-client-capabilities", kClientCapabilities);
    insert_header(headers, "x-zilvo-client-version", snapshot.client_version);
    insert_header(headers, "x-zilvo-os-version", snapshot.os_version);
    insert_header(headers, "x-zilvo-device-name", snapshot.device_name);
    insert_header(headers, "x-zilvo-platform", snapshot.platform);
    insert_header(headers, "x-zilvo-installation-id", snapshot.installation_id);
    insert_header(headers, "x-zilvo-legacy-device-id", snapshot.legacy_device_id);
    insert_header(headers, "x-zilvo-fingerprint-version",
                  std::to_string(snapshot.fingerprint_version));
    insert_header(headers, "x-zilvo-fingerprint-hash", snapshot.fingerprint_hash);
    insert_header(headers, "x-zilvo-device-public-key", snapshot.device_public_key);
    // Sent only once the service has bound an id. The query pairs differ here: they fall back to
    // the legacy id.
    if (snapshot.device_id) {
        insert_header(headers, "x-zilvo-device-id", *snapshot.device_id);
    }
    if (auto credential = device_credential_header(snapshot)) {
        insert_header(headers, "x-zilvo-device-credential", *credential);
    }
    return headers;
}

http::Headers device_headers() {
    auto snapshot = DeviceIdentityService::load_or_create();
    // A failed load is not reported: requests then go out without device headers instead of
    // failing.
    if (!snapshot) {
        return {};
    }
    return device_headers_for(*snapshot);
}

std::vector<text::Pair> device_query_pairs(const DeviceIdentitySnapshot& snapshot) {
    return {
        {"device_id", snapshot.device_id.value_or(snapshot.legacy_device_id)},
        {"legacy_device_id", snapshot.legacy_device_id},
        {"installation_id", snapshot.installation_id},
        {"device_name", snapshot.device_name},
        {"device_os", snapshot.platform},
        {"platform", snapshot.platform},
        {"client_app", snapshot.client_app},
        {"client_version", snapshot.client_version},
        {"fingerprint_version", std::to_string(snapshot.fingerprint_version)},
        {"fingerprint_hash", snapshot.fingerprint_hash},
        {"device_public_key", snapshot.device_public_key},
    };
}

void append_device_query(url::Url& address) {
    // As with the headers, a failed load leaves the address as it was and the request goes ahead.
    auto snapshot = DeviceIdentityService::load_or_create();
    if (!snapshot) {
        return;
    }
    address.append_query_pairs(device_query_pairs(*snapshot));
}

// ---------------------------------------------------------------------------------------------

namespace detail {

// For requests whose error text names only the status: a failure's body is not waited for.
http::BodyRead success_only(int status) {
    return is_success(status) ? http::BodyRead::Whole : http::BodyRead::Skip;
}

// For requests that need the answer's body and also quote the service's words on failure, so a 404
// is read only as far as an excerpt.
http::BodyRead success_or_excerpt(int status) {
    return is_success(status) ? http::BodyRead::Whole : http::BodyRead::Excerpt;
}

// For requests where success needs no data: the body matters only when there is an error to quote.
http::BodyRead excerpt_of_failure(int status) {
    return is_success(status) ? http::BodyRead::Skip : http::BodyRead::Excerpt;
}

// Separates three outcomes: a complete answer, an answer whose body failed, and no answer. A 200
// that breaks off becomes an Answer with status 200, an empty body and body_error set, while a
// refused connection becomes the error. Callers must therefore check body_error before they use
// the body.
std::expected<Answer, http::Error> exchange(const http::Client& client,
                                            const http::Request& request) {
    auto response = client.send(request);
    if (response) {
        return Answer{response->status, std::move(response->body), std::nullopt};
    }
    if (response.error().status != 0) {
        const int status = response.error().status;
        return Answer{status, {}, std::move(response.error())};
    }
    return std::unexpected(std::move(response.error()));
}

void add_bearer(http::Headers& headers, std::string_view token) {
    // Not through insert_header: a token the HTTP layer refuses must fail the request, not
    // silently go out without its sign-in.
    headers.push_back({"Authorization", "Bearer " + std::string(token)});
}

// Appends without looking for earlier headers of the same name, so a name already in the list
// would be sent twice.
void add_device_headers(http::Headers& headers) {
    for (http::Header& header : device_headers()) {
        headers.push_back(std::move(header));
    }
}

// Gives, for example, "HTTP 401 Unauthorized", the same form that BackendClientError::display uses
// for a rejection.
std::string http_status(int status) {
    return "HTTP " + http::status_text(status);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------

BackendClient BackendClient::create(const ClientLimits& limits) {
    // Returns a plain client, so callers have no error to handle. The reason is printed first
    // because abort leaves no other trace of it.
    auto client = try_create(limits);
    if (!client) {
        std::fprintf(stderr, "the backend HTTP client must build: %s\n",
                     client.error().display().c_str());
        std::abort();
    }
    return std::move(*client);
}

std::expected<BackendClient, BackendClientError> BackendClient::try_create(
    const ClientLimits& limits) {
    // The managed-configuration and telemetry limits are not client options: they stay in
    // `limits_`, for requests that set a total of their own.
    http::ClientOptions options;
    options.connect_timeout = limits.connect;
    options.total_timeout = limits.total;
    options.excerpt_timeout = limits.excerpt;
    options.user_agent = user_agent();
    auto client = http::Client::create(std::move(options));
    if (!client) {
        return std::unexpected(BackendClientError::message(client.error().display()));
    }
    // The constructor is private, so a BackendClient cannot exist without an HTTP client that was
    // built successfully.
    return BackendClient(std::move(*client), limits);
}

std::expected<profile_service::ProfileV2, BackendClientError> BackendClient::fetch_profile(
    std::string_view configured, std::string_view token, const cancel::CancelToken& cancel) const {
    auto address = profile_url(configured);
    if (!address) {
        return std::unexpected(BackendClientError::message(address.error()));
    }
    // Must come before href() is read below, which copies the address into the request as text.
    append_device_query(*address);
    http::Request request;
    request.method = http::Method::Get;
    request.url = address->href();
    detail::add_bearer(request.headers, token);
    // Asks caches on the way not to answer from a stored copy, so that the profile reflects the
    // service's present state.
    request.headers.push_back({"Cache-Control", "no-cache, no-store"});
    detail::add_device_headers(request.headers);
    request.cancel = cancel;
    request.body_read = detail::success_only;

    auto answer = detail::exchange(http_, request);
    // No answer came at all, so the error keeps status 0 and callers can tell this from a refusal
    // by the service.
    if (!answer) {
        return std::unexpected(
            BackendClientError::message("profile request failed: " + answer.error().display()));
    }
    // Checked before body_error, because the status is the real failure here. It is passed along
    // as a number too, so a 401 can be recognised without reading the text.
    if (!answer->success()) {
        return std::unexpected(BackendClientError::message(
            "profile request failed: " + detail::http_status(answer->status), answer->status));
    }
    // The service accepted the request but its body was lost. Status 0 is kept, since the status
    // was not what failed.
    if (answer->body_error) {
        return std::unexpected(
            BackendClientError::message("profile json failed: " + answer->body_error->display()));
    }
    // A body that arrived whole but cannot be read as a profile gets the same prefix as a lost
    // one, and only the detail after it differs.
    auto profile = profile_service::read_profile(answer->body);
    if (!profile) {
        return std::unexpected(
            BackendClientError::message("profile json failed: " + profile.error().message()));
    }
    return std::move(*profile);
}

}  // namespace zilvo::backend_client
