/*
 * Turns the host text of a URL into its normalised form and a HostKind, or an ErrorKind when it is
 * malformed. `parse` at the end is the entry point and picks one of three routes: bracketed text
 * goes to the IPv6 parser, hosts of non-special schemes are only checked and percent-encoded, and
 * the rest are percent-decoded and mapped to an ASCII domain. That domain is then tested for a
 * numeric last label, which commits it to the IPv4 parser, so the mapping has to run before the
 * test. The address parsers write their result back out from the numbers, so different spellings
 * of one address give the same string. The one piece of shared state is the ICU handle, created on
 * first use and kept.
 */
#include "support/url_host.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "support/text.hpp"

namespace zilvo::url::host {
namespace {

// Takes an int so that the -1 which the IPv6 parser uses for end of input can be passed in and
// simply fails the test.
bool is_digit(int c) {
    return c >= '0' && c <= '9';
}
bool is_hex(int c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Valid only for characters that pass `is_hex`. Setting bit 0x20 folds upper case to lower, so 'F'
// becomes 'f' and gives 5 + 10 = 15.
int hex_value(int c) {
    return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Case-insensitive, because it runs on the input before lower-casing: "XN--" must be recognised
// too.
bool starts_with_ace_prefix(std::string_view label) {
    return label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' &&
           label[2] == '-' && label[3] == '-';
}

bool is_forbidden_host(unsigned char c) {
    // The explicit length 17 is needed because the list begins with a NUL, where a length taken
    // from the C string would stop at zero.
    static constexpr std::string_view forbidden("\0\t\n\r #/:<>?@[\\]^|", 17);
    return forbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// Stricter than the check for opaque hosts: '%' is refused here because the domain has already
// been percent-decoded, while in an opaque host it may introduce an escape.
bool is_forbidden_domain(unsigned char c) {
    return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Opaque hosts are encoded with the C0 control percent-encode set.
void append_c0_encoded(std::string& out, unsigned char c) {
    static constexpr char digits[] = "0123456789ABCDEF";
    if (c < 0x20 || c > 0x7E) {
        out.push_back('%');
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0x0F]);
    } else {
        out.push_back(static_cast<char>(c));
    }
}

// ---- IPv4 -----------------------------------------------------------------------------------

// A part of an IPv4 address in decimal, octal ("0" prefix) or hexadecimal ("0x"). Values
// saturate well above 2^32, which is enough to reject them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty()) {
        return std::nullopt;
    }
    int radix = 10;
    // The size tests keep a lone "0" decimal. A bare "0x" leaves no digits after the prefix and
    // yields 0 rather than a failure, while "08" fails because 8 is not an octal digit.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : s) {
        int digit = -1;
        if (radix == 16 && is_hex(c)) {
            digit = hex_value(c);
        } else if (radix == 10 && is_digit(c)) {
            digit = c - '0';
        } else if (radix == 8 && c >= '0' && c <= '7') {
            digit = c - '0';
        }
        if (digit < 0) {
            return std::nullopt;
        }
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        // Clamping on each round keeps the next multiplication far from 64-bit overflow, however
        // many digits follow.
        if (value > (1ULL << 40)) {
            value = 1ULL << 40;
        }
    }
    return value;
}

// Returns views into `s`, so its storage must outlive the result. There is one more part than
// there are dots, hence at least one, which lets callers use `back()` unchecked; "a." gives "a"
// and "".
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    while (true) {
        const std::size_t dot = s.find('.');
        parts.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) {
            return parts;
        }
        s.remove_prefix(dot + 1);
    }
}

// Decides whether a domain must be an IPv4 address. One trailing dot is ignored, so "1.2.3.4."
// counts.
bool ends_in_a_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) {
            return false;
        }
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    bool all_digits = !last.empty();
    for (char c : last) {
        all_digits = all_digits && is_digit(c);
    }
    // Both tests matter: "09" is all digits but no valid number, and still has to reach
    // `parse_ipv4` and be rejected there instead of passing as a domain; "0x1f" is caught only by
    // the second.
    return all_digits || parse_ipv4_number(last).has_value();
}

std::expected<std::string, ErrorKind> parse_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) {
        parts.pop_back();
    }
    if (parts.size() > 4) {
        return std::unexpected(ErrorKind::InvalidIpv4Address);
    }
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        const auto n = parse_ipv4_number(part);
        if (!n) {
            return std::unexpected(ErrorKind::InvalidIpv4Address);
        }
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) {
            return std::unexpected(ErrorKind::InvalidIpv4Address);
        }
    }
    // With n parts the last one covers 5 - n bytes: below 2^32 for a single part, below 256 for
    // four. The part count check above keeps the shift between 8 and 32.
    if (numbers.back() >= (1ULL << (8 * (5 - numbers.size())))) {
        return std::unexpected(ErrorKind::InvalidIpv4Address);
    }
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        address += numbers[i] << (8 * (3 - i));
    }
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.append(std::to_string((address >> shift) & 0xFF));
        if (shift != 0) {
            out.push_back('.');
        }
    }
    return out;
}

// ---- IPv6 -----------------------------------------------------------------------------------

std::expected<std::string, ErrorKind> parse_ipv6(std::string_view s) {
    const auto fail = std::unexpected(ErrorKind::InvalidIpv6Address);
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int {
        return i < s.size() ? static_cast<unsigned char>(s[i]) : -1;
    };
    if (at(p) == ':') {
        if (at(p + 1) != ':') {
            return fail;
        }
        p += 2;
        // "::" uses up one zero piece itself, so `compress` is the index of the first piece after
        // it. It also marks that a "::" was seen, since a second one is an error.
        compress = ++piece;
    }
    while (at(p) != -1) {
        if (piece == 8) {
            return fail;
        }
        if (at(p) == ':') {
            if (compress) {
                return fail;
            }
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            // An embedded IPv4 address fills the last two pieces.
            if (length == 0) {
                return fail;
            }
            // The digits just read as hexadecimal belong to the first decimal number, so step back
            // and read them again.
            p -= length;
            // Two pieces are needed, so the address can start at piece 6 at the latest.
            if (piece > 6) {
                return fail;
            }
            int numbers_seen = 0;
            while (at(p) != -1) {
                std::optional<unsigned> v4;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return fail;
                    }
                }
                if (!is_digit(at(p))) {
                    return fail;
                }
                while (is_digit(at(p))) {
                    const auto number = static_cast<unsigned>(at(p) - '0');
                    if (!v4) {
                        // A number that is 0 so far may not take another digit, which rules out
                        // leading zeros such as "01".
                        v4 = number;
                    } else if (*v4 == 0) {
                        return fail;
                    } else {
                        v4 = *v4 * 10 + number;
                    }
                    if (*v4 > 255) {
                        return fail;
                    }
                    ++p;
                }
                // Two numbers share a piece, the first ending up in the high byte: 1 then 2 gives
                // 1 * 0x100 + 2 = 0x0102. `piece` therefore advances after the second and fourth
                // number.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) {
                    ++piece;
                }
            }
            if (numbers_seen != 4) {
                return fail;
            }
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single colon must be followed by something. In "1::" the second colon is still
            // there and is handled by the next round.
            if (at(p) == -1) {
                return fail;
            }
        } else if (at(p) != -1) {
            return fail;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        // Moves the pieces after "::" to the end, last one first, leaving zeros in the gap. For
        // "1::2", `compress` is 2 and `piece` 3, so one swap takes the 2 from index 2 to index 7.
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail;
    }

    // Serialise: the first longest run of two or more zero pieces becomes "::".
    std::optional<std::size_t> best;
    // Starting at 1 keeps a single zero piece from being shortened, and the strict comparison
    // below lets the earlier of two equal runs win.
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) {
            ++j;
        }
        if (j - i > best_length) {
            best = i;
            best_length = j - i;
        }
        i = j;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (best && i == *best) {
            // After an earlier piece its separating colon is already written, so one more
            // completes "::"; at the start both are needed.
            out.append(i == 0 ? "::" : ":");
            i += best_length - 1;
            continue;
        }
        const std::uint16_t v = address[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (v >> shift) & 0xF;
            // Skips leading zeros, but writes the last digit regardless, so that a zero piece
            // appears as "0".
            if (digit != 0 || started || shift == 0) {
                out.push_back(digits[digit]);
                started = true;
            }
        }
        if (i != 7) {
            out.push_back(':');
        }
    }
    out.push_back(']');
    return out;
}

// ---- Domains --------------------------------------------------------------------------------

const UIDNA* uts46() {
    // Nontransitional processing with CheckBidi and CheckJoiners, without the STD3 rules and
    // without the DNS length checks: the options the URL Standard asks of UTS 46.
    static const UIDNA* idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* made =
            uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                            &status);
        return U_SUCCESS(status) ? made : nullptr;
    }();
    return idna;
}

// The checks switched off above (hyphens, lengths) that ICU reports regardless.
constexpr uint32_t ignored_idna_errors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Plain ASCII names need only lower-casing and can skip ICU. Labels with the "xn--" prefix are
// ASCII too, but their encoded content has to be validated.
bool needs_idna(std::string_view domain) {
    for (unsigned char c : domain) {
        if (c >= 0x80) {
            return true;
        }
    }
    for (std::string_view label : split_dots(domain)) {
        if (starts_with_ace_prefix(label)) {
            return true;
        }
    }
    return false;
}

std::expected<std::string, ErrorKind> domain_to_ascii(std::string_view domain) {
    std::string out;
    if (!needs_idna(domain)) {
        out.reserve(domain.size());
        for (char c : domain) {
            out.push_back(lower(c));
        }
    } else {
        const UIDNA* idna = uts46();
        if (idna == nullptr) {
            return std::unexpected(ErrorKind::IdnaError);
        }
        out.resize(domain.size() * 2 + 64);
        // On overflow ICU reports the length it needs, so the second attempt runs with a buffer of
        // that size. `status` and `info` are created afresh each time because ICU calls do nothing
        // when handed a failed status.
        for (int attempt = 0; attempt < 2; ++attempt) {
            UErrorCode status = U_ZERO_ERROR;
            UIDNAInfo info = UIDNA_INFO_INITIALIZER;
            const int32_t length = uidna_nameToASCII_UTF8(
                idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                static_cast<int32_t>(out.size()), &info, &status);
            if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
                out.resize(static_cast<std::size_t>(length));
                continue;
            }
            if (U_FAILURE(status) || (info.errors & ~ignored_idna_errors) != 0) {
                return std::unexpected(ErrorKind::IdnaError);
            }
            out.resize(static_cast<std::size_t>(length));
            break;
        }
    }
    // Catches an empty input as well as one whose characters are all mapped away, such as a lone
    // soft hyphen; ICU's empty-label error is masked out above.
    if (out.empty()) {
        return std::unexpected(ErrorKind::IdnaError);
    }
    // Runs on the mapped result because decoding can bring in delimiters: "a%2Fb" arrives here as
    // "a/b" and is refused.
    for (unsigned char c : out) {
        if (is_forbidden_domain(c)) {
            return std::unexpected(ErrorKind::InvalidDomainCharacter);
        }
    }
    return out;
}

}  // namespace

std::expected<Host, ErrorKind> parse(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) {
            return std::unexpected(ErrorKind::InvalidIpv6Address);
        }
        auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
        if (!v6) {
            return std::unexpected(v6.error());
        }
        return Host{std::move(*v6), HostKind::Ipv6};
    }
    if (!special) {
        // No address detection happens on this route, so "127.1" stays as written. '%' passes
        // through unchanged, which keeps existing escapes from being encoded twice, and non-ASCII
        // text is encoded byte by byte.
        std::string out;
        for (unsigned char c : input) {
            if (is_forbidden_host(c)) {
                return std::unexpected(ErrorKind::InvalidDomainCharacter);
            }
            append_c0_encoded(out, c);
        }
        const HostKind kind = out.empty() ? HostKind::Empty : HostKind::Opaque;
        return Host{std::move(out), kind};
    }
    const std::string domain = text::from_utf8_lossy(text::percent_decode(input));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) {
        return std::unexpected(ascii.error());
    }
    if (ends_in_a_number(*ascii)) {
        auto v4 = parse_ipv4(*ascii);
        if (!v4) {
            return std::unexpected(v4.error());
        }
        return Host{std::move(*v4), HostKind::Ipv4};
    }
    return Host{std::move(*ascii), HostKind::Domain};
}

}  // namespace zilvo::url::host
