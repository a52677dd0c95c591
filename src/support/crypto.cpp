/*
 * Wraps libsodium's signatures, hashing and base64, the system's random source and hexadecimal
 * text behind fixed-size arrays and std::expected. Key creation and signature checks first pass
 * through one shared library initialisation. Random data has a single origin, the span form of
 * random_bytes, on which key generation, the integer helpers and uuid_v4 are built, each passing
 * its error on. Lengths are checked before bytes are copied into fixed-size values, since the C
 * functions below take bare pointers.
 */
#include "support/crypto.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
// windows.h first
#include <bcrypt.h>
#else
#include <sys/random.h>
#endif

#include "support/digits.hpp"

namespace zilvo::crypto {

namespace {

// sodium_init picks the fastest implementations; the first caller runs it, later ones wait for it.
bool sodium_ready() {
    // sodium_init returns 0 the first time, 1 if it was already done and -1 on failure, so only a
    // negative value counts as failed. The outcome is kept for the life of the process: a failure
    // is not retried.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

Error not_ready() {
    return Error{"libsodium could not be initialised"};
}

int sodium_variant(Base64Variant variant) {
    switch (variant) {
        case Base64Variant::Standard:
            return sodium_base64_VARIANT_ORIGINAL;
        case Base64Variant::StandardUnpadded:
            return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
        case Base64Variant::UrlSafe:
            return sodium_base64_VARIANT_URLSAFE;
        case Base64Variant::UrlSafeUnpadded:
            return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return sodium_base64_VARIANT_ORIGINAL;
}

}  // namespace

std::expected<SigningKey, Error> SigningKey::from_seed(std::span<const std::uint8_t> seed) {
    if (seed.size() != kSeedSize) {
        return std::unexpected(
            Error{fmt::format("an Ed25519 seed has 32 bytes, not {}", seed.size())});
    }
    if (!sodium_ready()) {
        return std::unexpected(not_ready());
    }
    SigningKey key;
    std::memcpy(key.seed_.data(), seed.data(), kSeedSize);
    // The secret key holds the seed followed by the public key, which is why the destructor wipes
    // it as well as the seed.
    crypto_sign_seed_keypair(key.public_key_.data(), key.secret_key_.data(), key.seed_.data());
    return key;
}

std::expected<SigningKey, Error> SigningKey::generate() {
    Seed seed{};
    if (auto filled = random_bytes(seed); !filled) {
        return std::unexpected(filled.error());
    }
    auto key = from_seed(seed);
    // The key has its own copy by now. sodium_memzero is used because a plain memset on a variable
    // about to die may be optimised away.
    sodium_memzero(seed.data(), seed.size());
    return key;
}

// Declaring the copy operations and the destructor suppresses the implicit moves, so std::move on
// a key copies it. The source keeps its secrets until its own destructor wipes them.
SigningKey::SigningKey(const SigningKey& other) = default;
SigningKey& SigningKey::operator=(const SigningKey& other) = default;

SigningKey::~SigningKey() {
    sodium_memzero(seed_.data(), seed_.size());
    sodium_memzero(secret_key_.data(), secret_key_.size());
}

Signature SigningKey::sign(std::span<const std::uint8_t> message) const {
    Signature signature{};
    // No initialisation check is needed: the constructor is private, so a key can only stem from
    // from_seed, which made it. The length output is null because a signature has a fixed size.
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                         secret_key_.data());
    return signature;
}

bool verify(const PublicKey& key, std::span<const std::uint8_t> message,
            const Signature& signature) {
    // A library that failed to initialise looks the same to the caller as a bad signature.
    if (!sodium_ready()) {
        return false;
    }
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                       key.data()) == 0;
}

bool is_valid_public_key(std::span<const std::uint8_t> key) {
    // The size test must come first, as the point check reads 32 bytes from the bare pointer.
    return key.size() == kPublicKeySize && sodium_ready() &&
           crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

// Checks the length only: 32 bytes that are no point on the curve still pass here, and
// is_valid_public_key tells them apart.
std::expected<PublicKey, Error> public_key_from(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != kPublicKeySize) {
        return std::unexpected(
            Error{fmt::format("an Ed25519 public key has 32 bytes, not {}", bytes.size())});
    }
    PublicKey key{};
    std::memcpy(key.data(), bytes.data(), kPublicKeySize);
    return key;
}

std::expected<Signature, Error> signature_from(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != kSignatureSize) {
        return std::unexpected(
            Error{fmt::format("an Ed25519 signature has 64 bytes, not {}", bytes.size())});
    }
    Signature signature{};
    std::memcpy(signature.data(), bytes.data(), kSignatureSize);
    return signature;
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
    Sha256Digest digest{};
    crypto_hash_sha256(digest.data(), data.data(), data.size());
    return digest;
}

std::string sha256_hex(std::span<const std::uint8_t> data) {
    return hex_encode(sha256(data));
}

// Defined here so that the header needs no libsodium include; for the same reason the moves and
// the destructor are defaulted below, where the type is complete.
struct Sha256::State {
    crypto_hash_sha256_state sodium;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    crypto_hash_sha256_init(&state_->sodium);
}
// Leaves the source without a state: it may then be assigned to or destroyed, but not updated or
// finished.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> data) {
    crypto_hash_sha256_update(&state_->sodium, data.data(), data.size());
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    crypto_hash_sha256_final(&state_->sodium, digest.data());
    return digest;
}

std::expected<void, Error> random_bytes(std::span<std::uint8_t> out) {
#ifdef _WIN32
    // With no algorithm handle given, the flag is what selects the system's generator.
    const NTSTATUS status = BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status != 0) {
        return std::unexpected(
            Error{fmt::format("cannot read the system's random source: NTSTATUS 0x{:08x}",
                              static_cast<std::uint32_t>(status))});
    }
#else
    std::size_t filled = 0;
    // getrandom may deliver less than asked for. If 1000 bytes are wanted and 600 arrive, the next
    // round asks for 400 at offset 600. A signal before any data arrives is retried, and an empty
    // span succeeds without a call.
    while (filled < out.size()) {
        const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(Error{
                fmt::format("cannot read the system's random source: {}", std::strerror(errno))});
        }
        filled += static_cast<std::size_t>(got);
    }
#endif
    return {};
}

std::expected<Bytes, Error> random_bytes(std::size_t count) {
    Bytes bytes(count);
    if (auto filled = random_bytes(std::span<std::uint8_t>(bytes)); !filled) {
        return std::unexpected(filled.error());
    }
    return bytes;
}

std::expected<std::uint64_t, Error> random_u64() {
    std::array<std::uint8_t, 8> raw{};
    if (auto filled = random_bytes(raw); !filled) {
        return std::unexpected(filled.error());
    }
    std::uint64_t value = 0;
    // The byte order depends on the machine, which does not matter for random bits.
    std::memcpy(&value, raw.data(), raw.size());
    return value;
}

std::expected<std::uint32_t, Error> random_u32() {
    auto wide = random_u64();
    if (!wide) {
        return std::unexpected(wide.error());
    }
    // Keeps the low half: 0x1122334455667788 gives 0x55667788.
    return static_cast<std::uint32_t>(*wide);
}

std::expected<std::string, Error> uuid_v4() {
    std::array<std::uint8_t, 16> raw{};
    if (auto filled = random_bytes(raw); !filled) {
        return std::unexpected(filled.error());
    }
    // Each mask clears the fixed bits before they are set: 0xAB here becomes 0x4B, and 0xFF in
    // byte 8 becomes 0xBF. The other 122 bits stay random.
    raw[6] = static_cast<std::uint8_t>((raw[6] & 0x0F) | 0x40);  // version 4
    raw[8] = static_cast<std::uint8_t>((raw[8] & 0x3F) | 0x80);  // RFC 4122 variant
    const std::string hex = hex_encode(raw);
    return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                       hex.substr(16, 4), hex.substr(20, 12));
}

std::string base64_encode(std::span<const std::uint8_t> data, Base64Variant variant) {
    const int sodium = sodium_variant(variant);
    // The reported length includes the terminating zero: 3 bytes need a buffer of 5 for 4
    // characters. The resize below cuts the terminator off.
    std::string text(sodium_base64_encoded_len(data.size(), sodium), '\0');
    sodium_bin2base64(text.data(), text.size(), data.data(), data.size(), sodium);
    text.resize(std::strlen(text.c_str()));
    return text;
}

std::expected<Bytes, Error> base64_decode(std::string_view text, Base64Variant variant) {
    // An upper bound: 3 bytes for each full group of 4 characters, plus 3 for a partial one. Six
    // unpadded characters get room for 6 bytes and decode to 4, so the buffer is cut to the real
    // length afterwards.
    Bytes bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // `end` tells where decoding stopped: anything after it (white space, a second "=", another
    // alphabet's character) makes the text invalid.
    const int rc = sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr,
                                     &length, &end, sodium_variant(variant));
    if (rc != 0 || end != text.data() + text.size()) {
        return std::unexpected(Error{"invalid base64 text"});
    }
    bytes.resize(length);
    return bytes;
}

std::string hex_encode(std::span<const std::uint8_t> data) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(data.size() * 2);
    for (std::uint8_t byte : data) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

std::expected<Bytes, Error> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) {
        return std::unexpected(Error{"invalid hexadecimal text: odd length"});
    }
    Bytes bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = digits::hex_value(text[i]);
        const int low = digits::hex_value(text[i + 1]);
        // A negative value marks a character that is no hexadecimal digit; it must be caught
        // before the shift below. For "4f" the digits 4 and 15 give 4 * 16 + 15 = 79.
        if (high < 0 || low < 0) {
            return std::unexpected(Error{"invalid hexadecimal text"});
        }
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

}  // namespace zilvo::crypto
