/*
 * Carries the sign-in traffic to the service and undoes a sign-in on this computer. Both request
 * functions form a checked address with auth_url, send on one shared client and reduce a failure
 * to a short error word. The sign-out functions empty memory first, under one lock at a time, and
 * then leave the stored secrets to clear_stored_login, which runs under the sign-out gate.
 * sign_out takes that gate before anything else and keeps it through the revoke request, while
 * clear_local_login needs it only for the stored part.
 */
#include "service/auth_session.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "model/backend_endpoint.hpp"
#include "service/auth_gate.hpp"
#include "service/backend_client.hpp"
#include "service/device_identity_service.hpp"
#include "storage/data_dir.hpp"
#include "storage/profile_cache.hpp"
#include "storage/secure_storage.hpp"
#include "support/json.hpp"

namespace zilvo::auth_commands {

namespace {

// The service's configurations cached under an ended sign-in carry the servers' credentials; no
// later sign-in can reach them, so they go with it.
void forget_managed_configs() {
    namespace fs = std::filesystem;
    // With an error_code the iterator reports a missing folder instead of throwing: it then equals
    // the end and the loop does not run.
    std::error_code error;
    const fs::path folder = data_dir::with_fallbacks() / data_dir::kManagedConfigsFolder;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const fs::path& path = it->path();
        const std::string stem = path.stem().string();
        // Only names of 64 lowercase hex digits plus ".json" count as cached configurations. A
        // "notes.json" in the same folder has a 5-character stem and stays.
        const bool entry = path.extension() == ".json" && stem.size() == 64 &&
                           std::all_of(stem.begin(), stem.end(), [](char c) {
                               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                           });
        // Kept apart from `error`, which the loop condition tests: one file that cannot be removed
        // must not end the walk over the others.
        std::error_code ignored;
        if (entry && it->is_regular_file(ignored)) {
            fs::remove(path, ignored);
        }
    }
}

}  // namespace

const http::Client& auth_http_client() {
    // Never destroyed: a sign-in's finalize runs on a thread of its own that may still be
    // sending while the process exits.
    static const http::Client* const client = [] {
        // Runs once even when two threads make the first call together, because C++ synchronises
        // the initialisation of a local static.
        http::ClientOptions options;
        options.connect_timeout = kAuthConnectTimeout;
        options.total_timeout = kAuthTotalTimeout;
        options.user_agent = backend_client::user_agent();
        auto built = http::Client::create(std::move(options));
        if (!built) {
            std::fprintf(stderr, "desktop auth HTTP client: %s\n", built.error().display().c_str());
            std::abort();
        }
        return new http::Client(std::move(*built));
    }();
    return *client;
}

std::expected<url::Url, std::string> check_auth_address(url::Url address) {
    if (address.scheme() == "https") {
        return address;
    }
    if (address.hostname() == "localhost" || address.hostname() == "127.0.0.1") {
        return address;
    }
    return std::unexpected(std::string("invalid_backend_url"));
}

std::expected<url::Url, std::string> auth_url(std::string_view configured, std::string_view path) {
    auto address = backend_endpoint::api_url(configured, path);
    // An address that cannot be formed keeps the error text of api_url, so callers can see words
    // other than "invalid_backend_url".
    if (!address) {
        return address;
    }
    return check_auth_address(std::move(*address));
}

std::expected<AuthResponse, std::string> request(const nlohmann::json& body,
                                                 std::string_view configured,
                                                 const cancel::CancelToken& cancel) {
    auto address = auth_url(configured, "/api/app/auth/desktop");
    if (!address) {
        return std::unexpected(address.error());
    }
    http::Request post;
    post.method = http::Method::Post;
    post.url = address->href();
    post.headers.push_back({"Content-Type", "application/json"});
    post.body = json::dump(body);
    post.cancel = cancel;
    // Only a successful answer's body is read: a 429 keeps its head even when its body stalls.
    post.body_read = [](int status) {
        return status >= 200 && status <= 299 ? http::BodyRead::Whole : http::BodyRead::Skip;
    };

    auto response = auth_http_client().send(post);
    // The status comes from the whole answer or, when only the head arrived, from the error. It
    // stays 0 only if there was no answer, which returns "network_error" below.
    int status = 0;
    if (response) {
        status = response->status;
    } else if (response.error().status != 0) {
        // The answer's head arrived; its body did not.
        status = response.error().status;
    } else {
        return std::unexpected(std::string("network_error"));
    }
    // Tested before the general failure check, which would turn 429 into "server_error". The
    // result is a value, not an error, so callers must look at its status.
    if (status == 429) {
        AuthResponse limited = AuthResponse::with_status("rate_limited");
        if (response) {
            // Headers are at hand only with a complete response. If just the status survived in
            // the error, retry_after keeps its default.
            if (auto value = response->header("retry-after")) {
                limited.retry_after = parse_retry_after(*value);
            }
        }
        return limited;
    }
    // `!response` matters for a good status whose body was lost: a 200 that breaks off halfway
    // passes the range test but has nothing to parse.
    if (status < 200 || status > 299 || !response) {
        return std::unexpected(std::string("server_error"));
    }
    auto parsed = parse_auth_response(response->body);
    if (!parsed) {
        return std::unexpected(std::string("server_error"));
    }
    return std::move(*parsed);
}

std::expected<void, std::string> session_request(std::string_view configured,
                                                 std::string_view credential,
                                                 std::string_view action,
                                                 const cancel::CancelToken& cancel) {
    const http::Client& client = auth_http_client();
    auto address = auth_url(configured, "/api/app/auth/desktop/session");
    if (!address) {
        return std::unexpected(address.error());
    }
    http::Request post;
    post.method = http::Method::Post;
    post.url = address->href();
    // Straight to the HTTP layer: a credential it refuses fails the request.
    post.headers.push_back({"authorization", "Bearer " + std::string(credential)});
    // The list is empty when the device identity cannot be loaded. The request then still goes out
    // with the credential alone.
    for (http::Header& header : backend_client::device_headers()) {
        post.headers.push_back(std::move(header));
    }
    post.headers.push_back({"Content-Type", "application/json"});
    nlohmann::json body = nlohmann::json::object();
    body["action"] = std::string(action);
    post.body = json::dump(body);
    // Replaces the client's 9 s total. sign_out waits for this request while it holds the sign-out
    // gate, so the limit also bounds how long others wait there.
    post.total_timeout = kSessionRequestTimeout;
    post.cancel = cancel;
    post.body_read = [](int) { return http::BodyRead::Skip; };

    auto response = client.send(post);
    int status = 0;
    if (response) {
        status = response->status;
    } else if (response.error().status != 0) {
        status = response.error().status;
    } else {
        return std::unexpected(std::string("network_error"));
    }
    if (status >= 400 && status <= 599) {
        return std::unexpected(std::string("server_error"));
    }
    return {};
}

void clear_local_login(const LocalLoginState& state) {
    {
        // The block releases the settings lock before telemetry and the profile are touched, so no
        // two of these locks are held together.
        auto settings = state.settings.write();
        settings->profile_token.reset();
    }
    // Calling an empty std::function throws, so a state without this hook skips the step.
    if (state.clear_telemetry) {
        state.clear_telemetry();
    }
    {
        auto profile = state.profile.write();
        profile->reset();
    }
    // Takes the sign-out gate for this step only, and leaves the legacy token entry in place.
    clear_stored_login(LegacyToken::Keep);
}

void clear_stored_login(LegacyToken legacy) {
    // The temporary guard lives until the end of the full expression, so the gate stays held for
    // the whole inner call.
    clear_stored_login(legacy, auth_gate::begin_sign_out());
}

// The guard is unnamed because it is never read: requiring it makes the caller show that the gate
// is held. Each result is discarded so that one failed removal does not stop the next.
void clear_stored_login(LegacyToken legacy, const auth_gate::SignOutGuard&) {
    (void)secure_storage::delete_secret(secure_storage::kSessionEntry);
    if (legacy == LegacyToken::Delete) {
        (void)secure_storage::delete_secret(secure_storage::kProfileTokenEntry);
    }
    (void)device_identity_service::DeviceIdentityService::clear_backend_binding();
    (void)profile_cache::ProfileCache::clear();
}

void sign_out(const LocalLoginState& state, LegacyToken legacy,
              const std::function<void(settings_store::DesktopSettings&)>& edit) {
    // Held until every local trace of the sign-in is gone. A refresh or sign-in step begun
    // before stores nothing more; one begun meanwhile stores its sign-in whole, only once this
    // one has ended, so memory, the secret store and the cache never part ways.
    const auto signing_out = auth_gate::begin_sign_out();
    // Token and base address are copied out so that the settings lock is free again before the
    // network request starts.
    std::optional<std::string> credential;
    std::string base;
    {
        auto settings = state.settings.write();
        // Reads and empties the token under one write lock, so a later sign_out finds none and
        // sends no second revoke.
        credential = std::exchange(settings->profile_token, std::nullopt);
        if (edit) {
            // Runs with the write lock held and sees the token already gone. The base address is
            // read afterwards and reflects what `edit` changed.
            edit(*settings);
        }
        base = settings->backend_base_url;
    }
    // The outcome is ignored, so signing out also completes offline. The credential has left the
    // settings by now, and this local copy is what the request uses.
    if (credential) {
        (void)session_request(base, *credential, "revoke");
    }
    if (state.clear_telemetry) {
        state.clear_telemetry();
    }
    *state.profile.write() = std::nullopt;
    // Passes the guard already held, since the one-argument overload would begin a second sign-out
    // inside this one.
    clear_stored_login(legacy, signing_out);
    forget_managed_configs();
}

}  // namespace zilvo::auth_commands
