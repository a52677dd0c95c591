/*
 * Decides whether a request carries a consistent device identity, and supplies the text, hex and
 * time helpers this takes. check_device_headers looks at the device headers alone, including the
 * key and the fingerprint computed from it; check_device_query then compares the query with those
 * headers, so it is meant to run second. Both return the reason for a refusal, or nothing when the
 * request passes. Hashing, signatures and random bytes come from libsodium, and nothing here keeps
 * state between calls.
 */
#include "service_checks.hpp"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <ctime>

namespace zilvo::test_service {

std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    randombytes_buf(raw.data(), raw.size());
    // sodium_bin2hex also writes a closing zero byte, hence the extra place; pop_back takes it off
    // again so that it does not end up in the text. Eight bytes need 17 places and give 16 digits.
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

// Decodes in one pass, so a decoded character is not decoded again: "a%2520b+c" gives "a%20b c". A
// % without two hex digits after it, as in "5%" or "%zz", is kept as it stands.
std::string form_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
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

// The eleven headers every device-aware request carries, then the optional id and credential.
constexpr std::string_view kDeviceHeaders[] = {
    "x-zilvo-client-app",        "x-zilvo-client-capabilities", "x-zilvo-client-version",
    "x-zilvo-os-version",        "x-zilvo-device-name",         "x-zilvo-platform",
    "x-zilvo-installation-id",   "x-zilvo-legacy-device-id",    "x-zilvo-fingerprint-version",
    "x-zilvo-fingerprint-hash",  "x-zilvo-device-public-key",   "x-zilvo-device-id",
    "x-zilvo-device-credential",
};

}  // namespace

std::string iso_time(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm parts{};
    // gmtime_r fills the local parts, so concurrent calls share no buffer, and it gives UTC, which
    // the literal Z in the format states.
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// Returns an empty text when the key does not decode. It expects all 64 digits:
// check_device_headers calls valid_public_key first, which makes sure the whole key array gets
// filled.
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
    // The decoded 32 bytes go into the hash, not their hex text. The three updates run on without
    // separators, so their order is part of the value.
    crypto_hash_sha256_update(&state, key, sizeof key);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return std::string("fp_v2:") + hex;
}

bool valid_public_key(std::string_view hex) {
    unsigned char key[crypto_sign_PUBLICKEYBYTES];
    // The order matters: 64 digits are sure to fill the 32 bytes before the point test reads them.
    // Capitals are refused, so a key has one spelling and can be compared as text, as
    // device_register does.
    return is_lower_hex(hex, 64) &&
           sodium_hex2bin(key, sizeof key, hex.data(), hex.size(), nullptr, nullptr, nullptr) ==
               0 &&
           crypto_core_ed25519_is_valid_point(key) == 1;
}

bool verify_signature(std::string_view public_hex, std::string_view payload,
                      std::string_view signature_hex) {
    unsigned char key[crypto_sign_PUBLICKEYBYTES];
    unsigned char signature[crypto_sign_BYTES];
    // 128 digits are exactly the 64 bytes of an Ed25519 signature. The length of public_hex is the
    // caller's duty; device_register passes a key equal to the header that valid_public_key
    // accepted.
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
        // One comparison catches both a dash missing at 8, 13, 18 or 23 and a dash anywhere else.
        if (dash != (text[i] == '-'))
            return false;
        if (!dash && !is_lower_hex(text.substr(i, 1), 1))
            return false;
    }
    // Character 14 opens the third group and 19 the fourth, so "41c8-8324" in those groups passes
    // and "11c8-8324" does not.
    return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

// Optional string member: nothing when absent, an error when of another type.
bool string_member(const nlohmann::json& body, const char* key, std::string& out) {
    // An absent key and a value of another type both give false and leave out unchanged. A caller
    // that must tell them apart asks contains first, as device_register does for deviceCredential.
    const auto found = body.find(key);
    if (found == body.end() || !found->is_string())
        return false;
    out = found->get<std::string>();
    return true;
}

// Presence and repeats are settled first, then values, then the links between headers; the first
// problem found is returned. The later steps rely on the earlier ones.
std::optional<std::string> check_device_headers(const RecordedRequest& request) {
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
    // Dereferences without a test, relying on the loop above to have found the header. The device
    // name, id and credential may be absent, so they are read through request.header instead.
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

std::optional<std::string> check_device_query(const RecordedRequest& request) {
    const auto header = [&](std::string_view name) { return request.header(name).value_or(""); };
    // Before registration there is no x-zilvo-device-id, so device_id must repeat the legacy id: a
    // client with legacy id L1 sends L1 under both keys. device_os and platform are both held
    // against kPlatform.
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
        // Past this test found points to the one matching pair, so it can be dereferenced below.
        // Query keys outside the table have no effect here.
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

}  // namespace zilvo::test_service
