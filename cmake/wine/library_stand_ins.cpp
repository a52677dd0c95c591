// ICU and libsodium have no Windows build on this machine, so the Windows test program cannot link
// support/text.cpp and support/crypto.cpp (it compiles them only). These are the few functions of
// theirs that the Windows files call, on Windows' own facilities (BCrypt) and the fixed
// White_Space list; the real ones are tested on Linux.

#include <windows.h>
// windows.h first
#include <bcrypt.h>

#include <cstdint>

#include "support/crypto.hpp"
#include "support/text.hpp"

namespace zilvo::text {
namespace {

// One UTF-8 sequence at `i`: its code point and length, or U+FFFD over the maximal ill-formed
// part, as the Encoding standard's decoder reads it.
char32_t next(std::string_view s, std::size_t& i) {
    // Goes through unsigned char because a plain char may be signed, and 0xC3 would then compare
    // as a negative number.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    // The lead byte is consumed unconditionally, so the caller must pass `i` inside the text, and
    // every call moves forward, which ends the callers' loops.
    const unsigned char lead = byte(i++);
    if (lead < 0x80) {
        return lead;
    }
    int needed = 0;
    char32_t c = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1, c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2, c = lead & 0x0F;
        // After E0 a second byte below A0 would be an overlong form (E0 80 80 for U+0000); after
        // ED one above 9F would be a surrogate (ED A0 80 for U+D800).
        lower = lead == 0xE0 ? 0xA0 : 0x80;
        upper = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3, c = lead & 0x07;
        // The same for four bytes: F0 needs 90 or more to reach U+10000, and F4 at most 8F to stay
        // within U+10FFFF.
        lower = lead == 0xF0 ? 0x90 : 0x80;
        upper = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0xFFFD;
    }
    for (int k = 0; k < needed; ++k) {
        // The byte that does not fit is left unread and becomes the next lead: E2 82 41 gives one
        // U+FFFD for E2 82, then "A".
        if (i >= s.size() || byte(i) < lower || byte(i) > upper) {
            return 0xFFFD;
        }
        c = (c << 6) | (byte(i++) & 0x3F);
        // Only the second byte has a narrowed range; later ones take the full 80 to BF.
        lower = 0x80, upper = 0xBF;
    }
    return c;
}

// Tells a U+FFFD really written in the text from one that next() returns for an error, since both
// come back as the same value.
bool is_replacement_sequence(std::string_view s, std::size_t start, std::size_t end) {
    return s.substr(start, end - start) == "\xEF\xBF\xBD";
}

}  // namespace

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t start = i;
        if (next(bytes, i) == 0xFFFD && !is_replacement_sequence(bytes, start, i)) {
            return false;
        }
    }
    return true;
}

std::string from_utf8_lossy(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t start = i;
        if (next(bytes, i) == 0xFFFD && !is_replacement_sequence(bytes, start, i)) {
            // One mark replaces the whole ill-formed part from `start` to `i`, not one per byte.
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.substr(start, i - start));
        }
    }
    return out;
}

std::string_view trim_start(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // Decodes on a copy of the position, so that the first character that is not white space
        // stays in the result.
        std::size_t after = i;
        if (!is_white_space(next(text, after))) {
            break;
        }
        i = after;
    }
    return text.substr(i);
}

// Scans forward, since next() decodes only in that direction, and remembers the end of the last
// character that is not white space: " a b " gives end 4. Text of white space alone leaves end 0
// and so an empty view.
std::string_view trim_end(std::string_view text) {
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (!is_white_space(next(text, i))) {
            end = i;
        }
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
    return trim_end(trim_start(text));
}

}  // namespace zilvo::text

namespace zilvo::crypto {

std::string hex_encode(std::span<const std::uint8_t> data) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : data) {
        // High half first: 0xAF gives "a", then "f".
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

struct Sha256::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~State() {
        // The hash goes before the provider it was created from.
        if (hash != nullptr) {
            BCryptDestroyHash(hash);
        }
        if (algorithm != nullptr) {
            BCryptCloseAlgorithmProvider(algorithm, 0);
        }
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    if (BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0) {
        // With no buffer given, BCrypt allocates the hash object itself; there is no key because
        // this is a plain hash, not an HMAC.
        BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0);
    }
}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
// Defaulted here, where State is complete, as deleting it through the unique_ptr requires.
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> data) {
    if (state_->hash != nullptr) {
        BCryptHashData(state_->hash, const_cast<PUCHAR>(data.data()),
                       static_cast<ULONG>(data.size()), 0);
    }
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    if (state_->hash != nullptr) {
        // Ends the computation: the handle takes no more data afterwards, so finish() comes last
        // and once. The length passed must be exactly the hash's own, 32 bytes.
        BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
    }
    return digest;
}

std::string sha256_hex(std::span<const std::uint8_t> data) {
    Sha256 hasher;
    hasher.update(data);
    return hex_encode(hasher.finish());
}

std::expected<std::uint64_t, Error> random_u64() {
    std::uint64_t value = 0;
    // A null algorithm handle is accepted only together with the system-preferred flag.
    if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&value), sizeof value,
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
        return std::unexpected(Error{"cannot read the system's random source"});
    }
    return value;
}

}  // namespace zilvo::crypto
