#pragma once

// Ed25519, SHA-256, the system's random source and the byte encodings, on libsodium.
//
// - Ed25519 (RFC 8032, no pre-hashing): a key pair is derived from its 32-byte seed, which is
//   what gets stored; verification is strict (refuses non-canonical signatures and small-order
//   keys and R points).
// - Random bytes come straight from the operating system (getrandom, BCryptGenRandom); a failing
//   source is an error for the caller, never an abort.
// - Base64 decoding is strict: the alphabet of the chosen variant only, padding exactly as the
//   variant demands, no stray bits in the last character, nothing left over.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zilvo::crypto {

struct Error {
    std::string message;
    std::string display() const { return "crypto: " + message; }
};

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kSeedSize = 32;
inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kSha256Size = 32;

using Seed = std::array<std::uint8_t, kSeedSize>;
using PublicKey = std::array<std::uint8_t, kPublicKeySize>;
using Signature = std::array<std::uint8_t, kSignatureSize>;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

// The bytes of a text, for the functions below.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// An Ed25519 key pair. The secret parts are wiped when the key is destroyed.
class SigningKey {
  public:
    // `seed` must be exactly 32 bytes.
    static std::expected<SigningKey, Error> from_seed(std::span<const std::uint8_t> seed);
    // A new key from 32 bytes of the system's random source.
    static std::expected<SigningKey, Error> generate();

    SigningKey(const SigningKey& other);
    SigningKey& operator=(const SigningKey& other);
    ~SigningKey();

    const Seed& seed() const { return seed_; }
    const PublicKey& public_key() const { return public_key_; }

    // The detached signature of `message` as given, byte for byte.
    Signature sign(std::span<const std::uint8_t> message) const;
    Signature sign(std::string_view message) const { return sign(as_bytes(message)); }

  private:
    SigningKey() = default;
    Seed seed_{};
    std::array<std::uint8_t, 64> secret_key_{};
    PublicKey public_key_{};
};

// Strict verification of a detached Ed25519 signature.
bool verify(const PublicKey& key, std::span<const std::uint8_t> message,
            const Signature& signature);
inline bool verify(const PublicKey& key, std::string_view message, const Signature& signature) {
    return verify(key, as_bytes(message), signature);
}

// Whether 32 bytes are a usable Ed25519 public key: a point on the curve, in the main subgroup,
// not of small order.
bool is_valid_public_key(std::span<const std::uint8_t> key);

// Fixed-size values from decoded bytes; the length must match exactly.
std::expected<PublicKey, Error> public_key_from(std::span<const std::uint8_t> bytes);
std::expected<Signature, Error> signature_from(std::span<const std::uint8_t> bytes);

Sha256Digest sha256(std::span<const std::uint8_t> data);
inline Sha256Digest sha256(std::string_view data) {
    return sha256(as_bytes(data));
}
// 64 lowercase hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> data);
inline std::string sha256_hex(std::string_view data) {
    return sha256_hex(as_bytes(data));
}

// SHA-256 of data that arrives in pieces.
class Sha256 {
  public:
    Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    ~Sha256();

    void update(std::span<const std::uint8_t> data);
    // The digest of everything given; the hasher is spent afterwards.
    Sha256Digest finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

std::expected<void, Error> random_bytes(std::span<std::uint8_t> out);
std::expected<Bytes, Error> random_bytes(std::size_t count);
std::expected<std::uint64_t, Error> random_u64();
std::expected<std::uint32_t, Error> random_u32();

// A random version-4 UUID: 36 lowercase characters, 8-4-4-4-12.
std::expected<std::string, Error> uuid_v4();

enum class Base64Variant {
    Standard,          // "+" and "/", padded with "="
    StandardUnpadded,  // "+" and "/", no "="
    UrlSafe,           // "-" and "_", padded with "="
    UrlSafeUnpadded,   // "-" and "_", no "="
};

std::string base64_encode(std::span<const std::uint8_t> data,
                          Base64Variant variant = Base64Variant::Standard);
inline std::string base64_encode(std::string_view data,
                                 Base64Variant variant = Base64Variant::Standard) {
    return base64_encode(as_bytes(data), variant);
}
std::expected<Bytes, Error> base64_decode(std::string_view text,
                                          Base64Variant variant = Base64Variant::Standard);

// Lowercase hexadecimal.
std::string hex_encode(std::span<const std::uint8_t> data);
inline std::string hex_encode(std::string_view data) {
    return hex_encode(as_bytes(data));
}
// An even number of hexadecimal digits, either case; nothing else.
std::expected<Bytes, Error> hex_decode(std::string_view text);

}  // namespace zilvo::crypto
