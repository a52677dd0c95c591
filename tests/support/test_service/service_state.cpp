#include "service_state.hpp"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <set>
#include <stdexcept>

namespace zilvo::test_service {

// ---- helpers ---------------------------------------------------------------------------------

std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    randombytes_buf(raw.data(), raw.size());
    std::string hex(bytes * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                   raw.size());
    hex.pop_back();
    return hex;
}

bool is_lower_hex(std::string_view text, std::size_t length) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::string form_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() + 0 && std::isxdigit(text[i + 1]) &&
                   std::isxdigit(text[i + 2])) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view kClientApp = "zilvo-desktop";
constexpr std::string_view kPlatform = "windows";

// The eleven headers every device-aware request carries; id and credential are optional.
constexpr std::string_view kDeviceHeaders[] = {
    "x-zilvo-client-app",        "x-zilvo-client-capabilities", "x-zilvo-client-version",
    "x-zilvo-os-version",        "x-zilvo-device-name",         "x-zilvo-platform",
    "x-zilvo-installation-id",   "x-zilvo-legacy-device-id",    "x-zilvo-fingerprint-version",
    "x-zilvo-fingerprint-hash",  "x-zilvo-device-public-key",   "x-zilvo-device-id",
    "x-zilvo-device-credential",
};

std::string iso_time(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

Answer error_answer(int status, std::string_view code, std::string_view message) {
    return Answer::json(status, {{"error", code}, {"message", message}});
}

std::string expected_fingerprint(std::string_view installation_id, std::string_view public_hex) {
    unsigned char key[crypto_sign_PUBLICKEYBYTES];
    if (sodium_hex2bin(key, sizeof key, public_hex.data(), public_hex.size(), nullptr, nullptr,
                       nullptr) != 0) {
        return {};
    }
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(
        &state, reinterpret_cast<const unsigned char*>(hosts::kFingerprintLabel.data()),
        hosts::kFingerprintLabel.size());
    crypto_hash_sha256_update(&state,
                              reinterpret_cast<const unsigned char*>(installation_id.data()),
                              installation_id.size());
    crypto_hash_sha256_update(&state, key, sizeof key);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return std::string("fp_v2:") + hex;
}

bool valid_public_key(std::string_view hex) {
    unsigned char key[crypto_sign_PUBLICKEYBYTES];
    return is_lower_hex(hex, 64) &&
           sodium_hex2bin(key, sizeof key, hex.data(), hex.size(), nullptr, nullptr, nullptr) ==
               0 &&
           crypto_core_ed25519_is_valid_point(key) == 1;
}

bool verify_signature(std::string_view public_hex, std::string_view payload,
                      std::string_view signature_hex) {
    unsigned char key[crypto_sign_PUBLICKEYBYTES];
    unsigned char signature[crypto_sign_BYTES];
    if (!is_lower_hex(signature_hex, 128))
        return false;
    if (sodium_hex2bin(key, sizeof key, public_hex.data(), public_hex.size(), nullptr, nullptr,
                       nullptr) != 0 ||
        sodium_hex2bin(signature, sizeof signature, signature_hex.data(), signature_hex.size(),
                       nullptr, nullptr, nullptr) != 0) {
        return false;
    }
    return crypto_sign_verify_detached(signature,
                                       reinterpret_cast<const unsigned char*>(payload.data()),
                                       payload.size(), key) == 0;
}

bool is_uuid_v4(std::string_view text) {
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (text[i] == '-'))
            return false;
        if (!dash && !is_lower_hex(text.substr(i, 1), 1))
            return false;
    }
    return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

// Optional string member: nothing when absent, an error when of another type.
bool string_member(const nlohmann::json& body, const char* key, std::string& out) {
    const auto found = body.find(key);
    if (found == body.end() || !found->is_string())
        return false;
    out = found->get<std::string>();
    return true;
}

// The built-in server catalogue: two servers, four transports, each with its managed config.
struct CatalogTransport {
    const char* id;
    const char* mode;
    const char* protocol;
    const char* network;
    const char* security;
    int priority;
    const char* label;
    std::vector<std::string> capabilities;
    const char* uri;
    ojson outbound;
};

struct CatalogServer {
    const char* code;
    const char* title;
    const char* country;
    const char* city;
    const char* flag;
    const char* server_label;
    int load;
    int latency_ms;
    int sort_order;
    std::vector<CatalogTransport> transports;
};

constexpr const char* kVlessId = "eb68c2b2-8cb6-41c8-8324-7717a85a1b0c";
constexpr const char* kHy2Password = "f325b031-8fcb-46f2-b410-2755dca5264c";
constexpr const char* kRealityKey = "SJqAG_nWzJLF1T260h2n4dsOzAMro-Wwyf3W4yHMdHM";

const std::vector<CatalogServer>& catalog() {
    static const std::vector<CatalogServer> servers = [] {
        const ojson utls = {{"enabled", true}, {"fingerprint", "chrome"}};
        auto tls = [&](const char* name) {
            return ojson{{"enabled", true}, {"server_name", name}, {"utls", utls}};
        };
        ojson reality_tls = tls("www.microsoft.com");
        reality_tls["reality"] = {
            {"enabled", true}, {"public_key", kRealityKey}, {"short_id", "6ba85179e30d4fc2"}};
        std::vector<CatalogServer> list;
        list.push_back(
            {"nl-ams-1",
             "Нидерланды",
             "NL",
             "Амстердам",
             "nl",
             "NL-1",
             23,
             38,
             1,
             {{"nl-ams-1-reality",
               "reality",
               "vless",
               "tcp",
               "reality",
               10,
               "REALITY",
               {"tcp", "vision"},
               "vless://eb68c2b2-8cb6-41c8-8324-7717a85a1b0c@198.51.100.10:443?type=tcp&"
               "security=reality&pbk=SJqAG_nWzJLF1T260h2n4dsOzAMro-Wwyf3W4yHMdHM&"
               "sid=6ba85179e30d4fc2&sni=www.microsoft.com&fp=chrome&flow=xtls-rprx-vision#"
               "NL-1%20REALITY",
               {{"type", "vless"},
                {"tag", "proxy"},
                {"server", "198.51.100.10"},
                {"server_port", 443},
                {"uuid", kVlessId},
                {"flow", "xtls-rprx-vision"},
                {"tls", reality_tls}}},
              {"nl-ams-1-ws",
               "ws",
               "vless",
               "ws",
               "tls",
               20,
               "WebSocket",
               {"ws", "cdn"},
               "vless://eb68c2b2-8cb6-41c8-8324-7717a85a1b0c@198.51.100.10:443?type=ws&"
               "security=tls&sni=nl1.zilvo.example&host=nl1.zilvo.example&path=%2Fws#"
               "NL-1%20WS",
               {{"type", "vless"},
                {"tag", "proxy"},
                {"server", "198.51.100.10"},
                {"server_port", 443},
                {"uuid", kVlessId},
                {"tls", tls("nl1.zilvo.example")},
                {"transport",
                 {{"type", "ws"},
                  {"path", "/ws"},
                  {"headers", {{"Host", "nl1.zilvo.example"}}}}}}}}});
        list.push_back(
            {"de-fra-1",
             "Германия",
             "DE",
             "Франкфурт",
             "de",
             "DE-1",
             41,
             52,
             2,
             {{"de-fra-1-hy2",
               "hy2",
               "hysteria2",
               "udp",
               "tls",
               10,
               "Hysteria2",
               {"udp"},
               "hysteria2://f325b031-8fcb-46f2-b410-2755dca5264c@198.51.100.20:443?"
               "sni=de1.zilvo.example#DE-1%20HY2",
               {{"type", "hysteria2"},
                {"tag", "proxy"},
                {"server", "198.51.100.20"},
                {"server_port", 443},
                {"password", kHy2Password},
                {"tls", {{"enabled", true}, {"server_name", "de1.zilvo.example"}}}}},
              {"de-fra-1-grpc",
               "grpc",
               "vless",
               "grpc",
               "tls",
               20,
               "gRPC",
               {"grpc"},
               "vless://eb68c2b2-8cb6-41c8-8324-7717a85a1b0c@198.51.100.20:443?type=grpc&"
               "security=tls&sni=de1.zilvo.example&serviceName=zilvo#DE-1%20gRPC",
               {{"type", "vless"},
                {"tag", "proxy"},
                {"server", "198.51.100.20"},
                {"server_port", 443},
                {"uuid", kVlessId},
                {"tls", tls("de1.zilvo.example")},
                {"transport", {{"type", "grpc"}, {"service_name", "zilvo"}}}}}}});
        return list;
    }();
    return servers;
}

ojson server_json(const CatalogServer& server) {
    ojson transports = ojson::array();
    for (const auto& t : server.transports) {
        transports.push_back({{"id", t.id},
                              {"mode", t.mode},
                              {"protocol", t.protocol},
                              {"network", t.network},
                              {"security", t.security},
                              {"priority", t.priority},
                              {"enabled", true},
                              {"health", "online"},
                              {"label", t.label},
                              {"capabilities", t.capabilities},
                              {"uri", t.uri}});
    }
    return {{"code", server.code},       {"title", server.title},
            {"country", server.country}, {"city", server.city},
            {"flag", server.flag},       {"serverLabel", server.server_label},
            {"label", nullptr},          {"health", "online"},
            {"load", server.load},       {"latencyMs", server.latency_ms},
            {"capacity", 1000},          {"sortOrder", server.sort_order},
            {"transports", transports}};
}

}  // namespace

// ---- state -----------------------------------------------------------------------------------

ServiceState::ServiceState(ServiceOptions options) : options_(options) {
    if (sodium_init() < 0)
        throw std::runtime_error("test service: libsodium failed to start");
}

Answer ServiceState::refuse(RecordedRequest& request, Answer answer, std::string reason) {
    request.refusal = std::move(reason);
    return answer;
}

std::string ServiceState::new_account_locked(AccountSpec spec) {
    std::string token = spec.token.empty() ? "zt_" + random_hex(24) : spec.token;
    Account account;
    account.spec = std::move(spec);
    account.spec.token = token;
    account.id = "usr_" + random_hex(6);
    accounts_[token] = std::move(account);
    return token;
}

std::string ServiceState::add_account(AccountSpec spec) {
    std::lock_guard lock(mutex_);
    return new_account_locked(std::move(spec));
}

void ServiceState::revoke_token(const std::string& token) {
    std::lock_guard lock(mutex_);
    if (auto found = accounts_.find(token); found != accounts_.end())
        found->second.revoked = true;
}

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

void ServiceState::set_subscription_disabled(const std::string& token, bool disabled) {
    std::lock_guard lock(mutex_);
    accounts_.at(token).spec.subscription_disabled = disabled;
}

void ServiceState::set_profile_body(const std::string& token, std::string body) {
    std::lock_guard lock(mutex_);
    accounts_.at(token).profile_body = std::move(body);
}

nlohmann::ordered_json ServiceState::default_profile(const std::string& token,
                                                     const std::string& device_id) const {
    std::lock_guard lock(mutex_);
    const DeviceRecord* device = nullptr;
    for (const auto& candidate : devices_) {
        if (candidate.id == device_id && candidate.account_token == token)
            device = &candidate;
    }
    return profile_locked(token, accounts_.at(token), device);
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
    for (auto& login : logins_) {
        if (login.record.selector == selector && login.record.state == "pending") {
            login.record.state = "opened";
        }
    }
}

std::string ServiceState::approve_login(const std::string& selector,
                                        std::optional<std::string> token) {
    std::lock_guard lock(mutex_);
    for (auto& login : logins_) {
        if (login.record.selector != selector)
            continue;
        std::string issued = token.value_or("");
        if (issued.empty() || !accounts_.contains(issued)) {
            AccountSpec spec;
            spec.token = issued;
            issued = new_account_locked(std::move(spec));
        }
        login.record.state = "authenticated";
        login.record.token = issued;
        return issued;
    }
    throw std::runtime_error("test service: no sign-in request " + selector);
}

void ServiceState::expire_login(const std::string& selector) {
    std::lock_guard lock(mutex_);
    for (auto& login : logins_) {
        if (login.record.selector == selector)
            login.record.state = "expired";
    }
}

std::string ServiceState::add_login_code(const std::string& code,
                                         std::optional<std::string> token) {
    std::lock_guard lock(mutex_);
    std::string issued = token.value_or("");
    if (issued.empty() || !accounts_.contains(issued)) {
        AccountSpec spec;
        spec.token = issued;
        issued = new_account_locked(std::move(spec));
    }
    codes_[code] = Code{issued, {}, false};
    return issued;
}

std::vector<DeviceRecord> ServiceState::devices() const {
    std::lock_guard lock(mutex_);
    return devices_;
}

void ServiceState::expire_device_credential(const std::string& device_id) {
    std::lock_guard lock(mutex_);
    for (auto& device : devices_) {
        if (device.id == device_id)
            device.credential_valid = false;
    }
}

void ServiceState::revoke_device(const std::string& device_id) {
    std::lock_guard lock(mutex_);
    for (auto& device : devices_) {
        if (device.id == device_id)
            device.revoked = true;
    }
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

// ---- checks ----------------------------------------------------------------------------------

ServiceState::Account* ServiceState::bearer_account(const RecordedRequest& request,
                                                    std::string* token) {
    const auto value = request.header("authorization");
    if (!value || !value->starts_with("Bearer "))
        return nullptr;
    const std::string candidate = value->substr(7);
    const auto found = accounts_.find(candidate);
    if (found == accounts_.end() || found->second.revoked)
        return nullptr;
    if (token != nullptr)
        *token = candidate;
    return &found->second;
}

std::optional<std::string> ServiceState::check_device_headers(
    const RecordedRequest& request) const {
    for (const auto name : kDeviceHeaders) {
        std::size_t count = 0;
        for (const auto& header : request.headers)
            count += iequals(header.first, name);
        if (count > 1)
            return "header " + std::string(name) + " sent twice";
        // The name may be left out when the client could not send it as a header value.
        if (count == 0 && name != "x-zilvo-device-id" && name != "x-zilvo-device-credential" &&
            name != "x-zilvo-device-name") {
            return "missing header " + std::string(name);
        }
    }
    const auto value = [&](std::string_view name) { return *request.header(name); };
    if (value("x-zilvo-client-app") != kClientApp)
        return "unknown client app";
    if (value("x-zilvo-platform") != kPlatform)
        return "unknown platform";
    if (value("x-zilvo-fingerprint-version") != "2")
        return "unknown fingerprint version";
    for (const auto name :
         {"x-zilvo-client-capabilities", "x-zilvo-client-version", "x-zilvo-os-version",
          "x-zilvo-installation-id", "x-zilvo-legacy-device-id"}) {
        if (value(name).empty())
            return "empty header " + std::string(name);
    }
    if (const auto name = request.header("x-zilvo-device-name"); name && name->empty()) {
        return "empty header x-zilvo-device-name";
    }
    const std::string public_key = value("x-zilvo-device-public-key");
    if (!valid_public_key(public_key))
        return "device public key is not an Ed25519 key";
    if (value("x-zilvo-fingerprint-hash") !=
        expected_fingerprint(value("x-zilvo-installation-id"), public_key)) {
        return "fingerprint does not match installation id and public key";
    }
    if (request.header("x-zilvo-device-credential") && !request.header("x-zilvo-device-id")) {
        return "device credential without device id";
    }
    return std::nullopt;
}

std::optional<std::string> ServiceState::check_device_query(const RecordedRequest& request) const {
    const auto header = [&](std::string_view name) { return request.header(name).value_or(""); };
    const std::pair<const char*, std::string> expected[] = {
        {"device_id",
         request.header("x-zilvo-device-id").value_or(header("x-zilvo-legacy-device-id"))},
        {"legacy_device_id", header("x-zilvo-legacy-device-id")},
        {"installation_id", header("x-zilvo-installation-id")},
        {"device_name", request.header("x-zilvo-device-name").value_or("")},
        {"device_os", std::string(kPlatform)},
        {"platform", std::string(kPlatform)},
        {"client_app", header("x-zilvo-client-app")},
        {"client_version", header("x-zilvo-client-version")},
        {"fingerprint_version", header("x-zilvo-fingerprint-version")},
        {"fingerprint_hash", header("x-zilvo-fingerprint-hash")},
        {"device_public_key", header("x-zilvo-device-public-key")},
    };
    for (const auto& [key, value] : expected) {
        std::size_t count = 0;
        const std::string* found = nullptr;
        for (const auto& pair : request.query) {
            if (pair.first == key) {
                ++count;
                found = &pair.second;
            }
        }
        if (count != 1)
            return "query key " + std::string(key) + " must appear once";
        // Without the header the name can only be checked for presence.
        if (std::string_view(key) == "device_name" && !request.header("x-zilvo-device-name")) {
            continue;
        }
        if (*found != value)
            return "query " + std::string(key) + " does not match the headers";
    }
    return std::nullopt;
}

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

Answer ServiceState::auth_desktop(RecordedRequest& request) {
    const auto body = request.json_body();
    if (!body || !body->is_object() || !(*body)["action"].is_string()) {
        return refuse(request, error_answer(400, "invalid_request", "action required"),
                      "sign-in body without action");
    }
    const std::string action = (*body)["action"];
    const auto login_answer = [](ojson login) { return ojson{{"login", std::move(login)}}; };
    const auto reply = [&](ojson login) {
        return Answer::text(200, login_answer(std::move(login)).dump(), "application/json");
    };
    std::lock_guard lock(mutex_);

    if (action == "start") {
        Login login;
        login.record.selector = random_hex(16);
        login.record.secret = random_hex(16);
        login.record.state = "pending";
        logins_.push_back(login);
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
        auto found = std::find_if(logins_.begin(), logins_.end(), [&](const Login& login) {
            return login.record.selector == selector && login.record.secret == secret;
        });
        if (found == logins_.end()) {
            return refuse(request, error_answer(404, "login_not_found", "unknown sign-in request"),
                          "unknown sign-in request");
        }
        LoginRecord& record = found->record;
        if (action == "cancel") {
            if (!record.token.empty())
                accounts_[record.token].revoked = true;
            record.state = "revoked";
            return reply({{"status", "revoked"}});
        }
        if (options_.auto_approve_logins &&
            (record.state == "pending" || record.state == "opened")) {
            record.token = new_account_locked({});
            record.state = "authenticated";
        }
        if (record.state == "authenticated") {
            if (accounts_[record.token].revoked)
                return reply({{"status", "revoked"}});
            return reply({{"status", "authenticated"}, {"credential", record.token}});
        }
        ojson login = {{"status", record.state}};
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
        if (!device.starts_with("fp_v2:") ||
            !is_lower_hex(std::string_view(device).substr(6), 64)) {
            return refuse(request, error_answer(400, "invalid_device", "device fingerprint"),
                          "code step with a malformed device fingerprint");
        }
        if (std::find(cancelled_attempts_.begin(), cancelled_attempts_.end(), attempt) !=
            cancelled_attempts_.end()) {
            return reply({{"status", "revoked"}});
        }
        auto found = codes_.find(code);
        if (found == codes_.end() || found->second.cancelled ||
            (!found->second.attempt.empty() && found->second.attempt != attempt)) {
            return reply({{"status", "expired"}});
        }
        found->second.attempt = attempt;
        if (accounts_[found->second.token].revoked)
            return reply({{"status", "revoked"}});
        return reply({{"status", "authenticated"}, {"credential", found->second.token}});
    }
    if (action == "cancel_code") {
        std::string attempt;
        if (!string_member(*body, "attempt", attempt)) {
            return refuse(request, error_answer(400, "invalid_request", "attempt"),
                          "cancel_code without attempt");
        }
        cancelled_attempts_.push_back(attempt);
        for (auto& [code, entry] : codes_) {
            if (entry.attempt == attempt) {
                entry.cancelled = true;
                accounts_[entry.token].revoked = true;
            }
        }
        return reply({{"status", "revoked"}});
    }
    return refuse(request, error_answer(400, "invalid_action", "unknown action"),
                  "unknown sign-in action " + action);
}

Answer ServiceState::auth_session(RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    Account* account = bearer_account(request, nullptr);
    if (account == nullptr) {
        return refuse(request, error_answer(401, "unauthorized", "sign in again"),
                      "missing or unknown bearer token");
    }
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
        account->revoked = true;
    } else {
        return refuse(request, error_answer(400, "invalid_action", action),
                      "unknown session action " + action);
    }
    return Answer::empty(204);
}

Answer ServiceState::device_register(RecordedRequest& request) {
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
    for (const auto& [key, value] : body->items()) {
        if (!known.contains(key))
            return invalid("unexpected registration key " + key);
    }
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
        if (sent ? *sent != field[key] : std::string_view(key) != "deviceName") {
            return invalid(std::string(key) + " does not match " + header);
        }
    }
    if (body_device_id != request.header("x-zilvo-device-id")) {
        return invalid("deviceId does not match x-zilvo-device-id");
    }
    if (has_credential && request.header("x-zilvo-device-credential") != body_credential) {
        return invalid("deviceCredential does not match x-zilvo-device-credential");
    }

    const std::string& public_key = field["devicePublicKey"];
    DeviceRecord* device = nullptr;
    for (auto& candidate : devices_) {
        if (candidate.account_token == token && candidate.public_key == public_key &&
            (!body_device_id || candidate.id == *body_device_id)) {
            device = &candidate;
        }
    }
    const auto active_devices = std::count_if(devices_.begin(), devices_.end(), [&](auto& d) {
        return d.account_token == token && !d.revoked;
    });
    if (device == nullptr && active_devices >= static_cast<long>(account->spec.device_limit)) {
        return refuse(
            request,
            Answer::json(403, {{"error", "device_limit"},
                               {"message", "device_limit: remove a device in your account"},
                               {"deviceAccess",
                                {{"status", "limit_exceeded"},
                                 {"deviceLimitExceeded", true},
                                 {"used", active_devices},
                                 {"limit", account->spec.device_limit}}}}),
            "device limit reached");
    }

    bool proven = !options_.challenge_new_devices;
    if (answers_challenge) {
        auto found = challenges_.find(challenge_id);
        if (found == challenges_.end() || found->second.used || found->second.token != token ||
            found->second.public_key != public_key) {
            return refuse(request, error_answer(403, "challenge_unknown", "unknown challenge"),
                          "unknown or used challenge");
        }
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
    device->installation_id = field["installationId"];
    device->legacy_device_id = field["legacyDeviceId"];
    device->fingerprint = field["fingerprintHash"];
    device->name = field["deviceName"];
    device->os_version = field["osVersion"];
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
    DeviceRecord* device = identified_device(request, token);
    if (device == nullptr)
        return verdict("unknown", "device not known for this account");
    if (device->revoked)
        return verdict("revoked", "device revoked");
    if (!device->credential_valid ||
        request.header("x-zilvo-device-credential") != device->credential) {
        return verdict("credential_expired", "device credential expired or wrong");
    }
    if (account->spec.subscription_disabled) {
        return verdict("subscription_disabled", "subscription disabled");
    }
    return Answer::empty(204);
}

nlohmann::ordered_json ServiceState::profile_locked(const std::string& token,
                                                    const Account& account,
                                                    const DeviceRecord* device) const {
    const auto now = std::chrono::system_clock::now();
    const bool disabled = account.spec.subscription_disabled;
    const std::string ends_at = iso_time(now + std::chrono::hours(24 * 30));
    const char* created = "2026-01-01T00:00:00Z";
    ojson servers = ojson::array();
    for (const auto& server : catalog())
        servers.push_back(server_json(server));

    ojson devices = ojson::array();
    std::uint64_t used = 0;
    for (const auto& entry : devices_) {
        if (entry.account_token != token)
            continue;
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
                           {"serverCount", catalog().size()}});
    }
    ojson current = nullptr;
    ojson access;
    if (device != nullptr) {
        current = {{"id", device->id},           {"name", device->name},
                   {"platform", kPlatform},      {"clientApp", kClientApp},
                   {"clientVersion", "2.5.1"},   {"status", device->revoked ? "revoked" : "active"},
                   {"isCurrent", true},          {"firstSeenAt", created},
                   {"lastSeenAt", iso_time(now)}};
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
    access["limit"] = account.spec.device_limit;
    access["message"] = nullptr;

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
              {"displayName", account.spec.display_name},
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
    if (request.query_value("format"))
        return managed_config(request, *account);
    if (auto problem = check_device_query(request)) {
        return refuse(request, error_answer(400, "invalid_device_query", *problem), *problem);
    }
    if (account->profile_body) {
        return Answer::text(200, *account->profile_body, "application/json");
    }
    DeviceRecord* device = identified_device(request, token);
    if (device != nullptr && request.header("x-zilvo-device-credential") != device->credential) {
        device = nullptr;
    }
    return Answer::text(200, profile_locked(token, *account, device).dump(), "application/json");
}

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
    RecordedRequest device_part = request;
    device_part.query.erase(device_part.query.begin(), device_part.query.begin() + 3);
    if (auto problem = check_device_query(device_part)) {
        return refuse(request, error_answer(400, "invalid_device_query", *problem), *problem);
    }
    const std::string& server_code = request.query[1].second;
    const std::string& transport = request.query[2].second;
    for (const auto& server : catalog()) {
        if (server.code != server_code)
            continue;
        for (const auto& entry : server.transports) {
            if (transport != "auto" && transport != entry.mode)
                continue;
            const ojson config = {
                {"log", {{"level", "warn"}}},
                {"outbounds", {entry.outbound, {{"type", "direct"}, {"tag", "direct"}}}},
                {"route", {{"rules", ojson::array()}, {"final", "proxy"}}}};
            return Answer::text(200, config.dump(), "application/json");
        }
        return refuse(request, error_answer(404, "transport_not_available", transport),
                      "server " + server_code + " has no transport " + transport);
    }
    return refuse(request, error_answer(404, "server_not_found", server_code),
                  "unknown server " + server_code);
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
    tickets_.push_back("wt_" + random_hex(16));
    return Answer::json(200, {{"ticket", tickets_.back()}});
}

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
    diagnostics_.push_back(*body);
    return Answer::empty(204);
}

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

Answer ServiceState::update_manifest(RecordedRequest& request) {
    std::string_view rest = std::string_view(request.path).substr(17);
    if (!rest.starts_with("windows/") || rest.size() == 8 ||
        rest.substr(8).find('/') != std::string_view::npos) {
        return refuse(request, error_answer(404, "not_found", "no such release channel"),
                      "no such release channel");
    }
    if (const auto cohort = request.header("x-zilvo-release-cohort");
        cohort && !is_lower_hex(*cohort, 64)) {
        return refuse(request, error_answer(400, "invalid_cohort", *cohort),
                      "release cohort must be 64 lowercase hex digits");
    }
    std::lock_guard lock(mutex_);
    if (update_manifest_)
        return Answer::text(200, *update_manifest_, "application/json");
    return Answer::json(200, {{"latestVersion", std::string(rest.substr(8))}, {"changelog", ""}});
}

}  // namespace zilvo::test_service
