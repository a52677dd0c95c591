/*
 * Decides whether a release may be trusted and whether it is newer than another.
 * UpdateArtifact::verify ties the file name to the version, the download address to that name, and
 * then all the signed fields to a trusted public key. The bytes themselves are a separate step:
 * verify_artifact_bytes compares them with the digest, which means something only once verify has
 * accepted that digest. The trusted keys come from the build unless a ScopedTrustedReleaseKeys has
 * replaced them, and a mutex guards that shared override.
 */
#include "update/update_manifest.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "support/crypto.hpp"
#include "update/update_testing.hpp"

// kBuiltInTrustedReleaseKeys, generated from the build's ZILVO_TRUSTED_RELEASE_KEYS.
#include "trusted_release_keys.inc"

namespace zilvo::update_service {

namespace {

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// Uppercase digits are refused because the digest is signed and compared as exact text, so it may
// have one spelling only.
bool is_lower_hex_digest(std::string_view text) {
    return text.size() == 64 && std::ranges::all_of(text, [](char c) {
               return is_ascii_digit(c) || (c >= 'a' && c <= 'f');
           });
}

// Every failed check gives this same error, so callers cannot tell which one refused the release.
std::unexpected<UpdateServiceError> integrity() {
    return std::unexpected(UpdateServiceError::integrity_failed());
}

std::mutex& keys_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Null means the built-in keys apply. Hold keys_mutex() for as long as the returned reference is
// in use.
std::shared_ptr<const std::string>& keys_override() {
    static std::shared_ptr<const std::string> keys;
    return keys;
}

}  // namespace

std::string UpdateServiceError::display() const {
    switch (kind) {
        case Kind::InvalidManifestUrl:
            return "invalid update manifest URL: " + detail;
        case Kind::IntegrityFailed:
            return std::string(kIntegrityText);
        case Kind::MissingVersion:
            return "update manifest does not contain version";
        case Kind::Request:
            return "update request failed: " + detail;
        case Kind::Install:
            return "update install failed: " + detail;
    }
    return detail;
}

bool is_release_version(std::string_view version) {
    std::size_t parts = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = version.find('.', start);
        const std::string_view part = version.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        ++parts;
        if (part.empty() || !std::ranges::all_of(part, is_ascii_digit) ||
            (part.size() > 1 && part.front() == '0')) {
            return false;
        }
        std::uint64_t value = 0;
        // The 64-bit parse reports overflow for very long digit runs, and the comparison below
        // then applies the 32-bit limit.
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (error != std::errc() || end != part.data() + part.size() ||
            value > std::numeric_limits<std::uint32_t>::max()) {
            return false;
        }
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    return parts == 3;
}

// The version check comes first, so only digits and dots can enter the name.
std::expected<std::string, UpdateServiceError> expected_file_name(std::string_view version) {
    if (!is_release_version(version)) {
        return integrity();
    }
    return "ZILVO-VPN-" + std::string(version) + "-x64.exe";
}

std::expected<url::Url, UpdateServiceError> validate_artifact_url(std::string_view url_text,
                                                                  std::string_view file_name) {
    auto parsed = url::Url::parse(url_text);
    if (!parsed) {
        return integrity();
    }
    const url::Url& url = *parsed;
    const bool allowed_host =
        url.host_kind() == url::HostKind::Domain &&
        std::ranges::find(kDownloadHosts, std::string_view(url.hostname())) != kDownloadHosts.end();
    // With the total length fixed, the prefix and the name can neither overlap nor have anything
    // between them, such as an extra folder.
    const bool exact_path =
        url.pathname().size() == kDownloadPathPrefix.size() + file_name.size() &&
        url.pathname().starts_with(kDownloadPathPrefix) && url.pathname().ends_with(file_name);
    if (url.scheme() != "https" || url.port() || !url.username().empty() ||
        !url.password().empty() || !allowed_host || !exact_path || url.query() || url.fragment()) {
        return integrity();
    }
    return std::move(*parsed);
}

// Builds the exact bytes the signature covers: seven lines, each ended by a newline, including the
// last. Changing the order, a separator or the "1"/"0" flag makes existing signatures fail. The
// mandatory flag is included so that it cannot be altered without breaking the signature.
std::string signed_release_message(std::string_view key_id, std::string_view platform,
                                   std::string_view version, std::string_view file_name,
                                   std::string_view digest, bool mandatory) {
    std::string message;
    for (std::string_view line : {kSignedMessageHeader, key_id, platform, version, file_name,
                                  digest, std::string_view(mandatory ? "1" : "0")}) {
        message.append(line);
        message.push_back('\n');
    }
    return message;
}

// Trusted keys are comma-separated entries of the form id:base64. The first entry whose id equals
// the signature's decides the result: a bad key or a failed check there ends the search, and no
// later entry is tried. Without a matching id the signature is refused.
std::expected<void, UpdateServiceError> verify_signature(
    std::string_view trusted_keys, std::string_view platform, std::string_view version,
    std::string_view file_name, std::string_view digest, const ReleaseSignature& signature) {
    if (!is_lower_hex_digest(digest)) {
        return integrity();
    }
    std::size_t start = 0;
    while (start <= trusted_keys.size()) {
        const std::size_t comma = trusted_keys.find(',', start);
        const std::string_view entry = trusted_keys.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        // Moving past the end stops the loop after the last entry. A trailing comma leaves start
        // equal to the size, giving one empty entry that is skipped for lacking a colon.
        start = comma == std::string_view::npos ? trusted_keys.size() + 1 : comma + 1;

        const std::size_t colon = entry.find(':');
        if (colon == std::string_view::npos || entry.substr(0, colon) != signature.key_id) {
            continue;
        }
        const auto key_bytes = crypto::base64_decode(entry.substr(colon + 1));
        if (!key_bytes || !crypto::is_valid_public_key(*key_bytes)) {
            return integrity();
        }
        const auto key = crypto::public_key_from(*key_bytes);
        const auto signature_bytes = crypto::base64_decode(signature.signature);
        if (!key || !signature_bytes) {
            return integrity();
        }
        const auto raw_signature = crypto::signature_from(*signature_bytes);
        if (!raw_signature) {
            return integrity();
        }
        // The message is rebuilt from the caller's values, so a change to any of them since
        // signing makes the check below fail.
        const std::string message = signed_release_message(signature.key_id, platform, version,
                                                           file_name, digest, signature.mandatory);
        if (!crypto::verify(*key, message, *raw_signature)) {
            return integrity();
        }
        return {};
    }
    return integrity();
}

// An exact text comparison, so the expected digest must be in the same form that sha256_hex
// produces.
std::expected<void, UpdateServiceError> verify_artifact_bytes(std::span<const std::uint8_t> bytes,
                                                              std::string_view expected_digest) {
    if (crypto::sha256_hex(bytes) != expected_digest) {
        return integrity();
    }
    return {};
}

std::expected<void, UpdateServiceError> verify_artifact_bytes(std::string_view bytes,
                                                              std::string_view expected_digest) {
    return verify_artifact_bytes(crypto::as_bytes(bytes), expected_digest);
}

// The name must be the one derived from the version, and the URL must end in that name, so neither
// can point to another release. The returned copy carries a mandatory flag that the signature has
// covered.
std::expected<ReleaseSignature, UpdateServiceError> UpdateArtifact::verify(
    std::string_view release_version) const {
    const auto name = expected_file_name(release_version);
    if (!name || file_name != *name || !release_signature) {
        return integrity();
    }
    if (auto url = validate_artifact_url(download_url, file_name); !url) {
        return std::unexpected(url.error());
    }
    if (auto signed_ok = verify_signature(trusted_release_keys(), kPlatform, release_version,
                                          file_name, sha256, *release_signature);
        !signed_ok) {
        return std::unexpected(signed_ok.error());
    }
    return *release_signature;
}

// Compares the digit runs from left to right as numbers, ignoring other characters and counting
// missing runs as zero. "1.10.0" is newer than "1.9.3" because 10 exceeds 9 at the second run,
// while "1.2" and "1.2.0" are equal, so neither is newer.
bool version_is_newer(std::string_view candidate, std::string_view current) {
    const auto numbers = [](std::string_view text) {
        std::vector<std::uint64_t> out;
        std::size_t i = 0;
        while (i < text.size()) {
            if (!is_ascii_digit(text[i])) {
                ++i;
                continue;
            }
            const std::size_t begin = i;
            while (i < text.size() && is_ascii_digit(text[i])) {
                ++i;
            }
            std::uint64_t value = 0;
            const auto [end, error] = std::from_chars(text.data() + begin, text.data() + i, value);
            if (error == std::errc() && end == text.data() + i) {
                out.push_back(value);
            }
        }
        return out;
    };
    const auto a = numbers(candidate);
    const auto b = numbers(current);
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const std::uint64_t x = i < a.size() ? a[i] : 0;
        const std::uint64_t y = i < b.size() ? b[i] : 0;
        if (x != y) {
            return x > y;
        }
    }
    return false;
}

// Returns a copy made under the lock, so a later change of the override cannot affect a check in
// progress.
std::string trusted_release_keys() {
    std::lock_guard lock(keys_mutex());
    if (const auto& keys = keys_override()) {
        return *keys;
    }
    return std::string(kBuiltInTrustedReleaseKeys);
}

// Keeps the earlier override for the destructor to put back. Nested scopes must therefore end in
// reverse order, or an outdated override is restored. The replacement is process-wide, so other
// threads see it too.
ScopedTrustedReleaseKeys::ScopedTrustedReleaseKeys(std::string keys) {
    std::lock_guard lock(keys_mutex());
    previous_ =
        std::exchange(keys_override(), std::make_shared<const std::string>(std::move(keys)));
}

ScopedTrustedReleaseKeys::~ScopedTrustedReleaseKeys() {
    std::lock_guard lock(keys_mutex());
    keys_override() = std::move(previous_);
}

}  // namespace zilvo::update_service
