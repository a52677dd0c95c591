#include "support/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstddef>
#include <utility>

namespace zilvo::url {
namespace {

using Set = bool (*)(unsigned char);

// Percent-encode sets. Every byte above 0x7E is in each of them, so the parser can work on
// UTF-8 bytes: encoding a character is encoding each of its bytes.
bool c0_control_set(unsigned char c) {
    return c < 0x20 || c > 0x7E;
}
bool fragment_set(unsigned char c) {
    return c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool query_set(unsigned char c) {
    return c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool special_query_set(unsigned char c) {
    return query_set(c) || c == '\'';
}
bool path_set(unsigned char c) {
    return query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}
bool userinfo_set(unsigned char c) {
    return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
           (c >= '[' && c <= '^') || c == '|';
}

void append_encoded(std::string& out, unsigned char c, Set set) {
    static constexpr char digits[] = "0123456789ABCDEF";
    if (set(c)) {
        out.push_back('%');
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0x0F]);
    } else {
        out.push_back(static_cast<char>(c));
    }
}

bool is_alpha(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
    return c >= '0' && c <= '9';
}
bool is_hex(int c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(int c) {
    if (is_digit(c)) {
        return c - '0';
    }
    return (c | 0x20) - 'a' + 10;
}
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") {
        return 80;
    }
    if (scheme == "https" || scheme == "wss") {
        return 443;
    }
    if (scheme == "ftp") {
        return 21;
    }
    return std::nullopt;
}

bool is_forbidden_host(unsigned char c) {
    switch (c) {
        case 0x00:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

bool is_forbidden_domain(unsigned char c) {
    return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

bool is_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_drive_letter(std::string_view s) {
    return is_drive_letter(s) && s[1] == ':';
}
bool starts_with_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_drive_letter(s.substr(0, 2))) {
        return false;
    }
    return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}
bool is_single_dot(std::string_view s) {
    return s == "." || iequals(s, "%2e");
}
bool is_double_dot(std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// ---- IPv4 -----------------------------------------------------------------------------------

// A part of an IPv4 address in decimal, octal ("0" prefix) or hexadecimal ("0x"). Values
// saturate well above 2^32, which is enough to reject them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty()) {
        return std::nullopt;
    }
    int radix = 10;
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
        if (value > (1ULL << 40)) {
            value = 1ULL << 40;
        }
    }
    return value;
}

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
            p -= length;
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
            out.append(i == 0 ? "::" : ":");
            i += best_length - 1;
            continue;
        }
        const std::uint16_t v = address[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (v >> shift) & 0xF;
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

bool needs_idna(std::string_view domain) {
    for (unsigned char c : domain) {
        if (c >= 0x80) {
            return true;
        }
    }
    for (std::string_view label : split_dots(domain)) {
        if (label.size() >= 4 && iequals(label.substr(0, 4), "xn--")) {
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
    if (out.empty()) {
        return std::unexpected(ErrorKind::IdnaError);
    }
    for (unsigned char c : out) {
        if (is_forbidden_domain(c)) {
            return std::unexpected(ErrorKind::InvalidDomainCharacter);
        }
    }
    return out;
}

struct Host {
    std::string text;
    HostKind kind;
};

std::expected<Host, ErrorKind> parse_host(std::string_view input, bool special) {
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
        std::string out;
        for (unsigned char c : input) {
            if (is_forbidden_host(c)) {
                return std::unexpected(ErrorKind::InvalidDomainCharacter);
            }
            append_encoded(out, c, c0_control_set);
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

std::string clean_input(std::string_view input) {
    std::string valid;
    if (!text::is_valid_utf8(input)) {
        valid = text::from_utf8_lossy(input);
        input = valid;
    }
    // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) {
        input.remove_prefix(1);
    }
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) {
        input.remove_suffix(1);
    }
    std::string out;
    out.reserve(input.size());
    for (char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') {
            out.push_back(c);
        }
    }
    return out;
}

std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> segments;
    if (path.empty()) {
        return segments;
    }
    path.remove_prefix(1);
    while (true) {
        const std::size_t slash = path.find('/');
        segments.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) {
            return segments;
        }
        path.remove_prefix(slash + 1);
    }
}

}  // namespace

// ---- The basic URL parser -------------------------------------------------------------------

class Parser {
  public:
    Parser(std::string input, const Url* base) : s_(std::move(input)), base_(base) {}

    std::expected<Url, Error> run();

  private:
    enum class State {
        SchemeStart,
        Scheme,
        NoScheme,
        SpecialRelativeOrAuthority,
        PathOrAuthority,
        Relative,
        RelativeSlash,
        SpecialAuthoritySlashes,
        SpecialAuthorityIgnoreSlashes,
        Authority,
        Host,
        Port,
        File,
        FileSlash,
        FileHost,
        PathStart,
        Path,
        OpaquePath,
        Query,
        Fragment,
    };

    int at(std::ptrdiff_t i) const {
        return i >= 0 && static_cast<std::size_t>(i) < s_.size()
                   ? static_cast<unsigned char>(s_[static_cast<std::size_t>(i)])
                   : -1;
    }
    std::string_view remaining_from(std::ptrdiff_t i) const {
        return static_cast<std::size_t>(i) < s_.size()
                   ? std::string_view(s_).substr(static_cast<std::size_t>(i))
                   : std::string_view{};
    }
    void shorten_path() {
        if (url_.scheme_ == "file" && path_.size() == 1 && is_normalized_drive_letter(path_[0])) {
            return;
        }
        if (!path_.empty()) {
            path_.pop_back();
        }
    }
    void set_host(Host host) {
        url_.host_ = std::move(host.text);
        url_.host_kind_ = host.kind;
    }
    void copy_authority_from_base() {
        url_.username_ = base_->username_;
        url_.password_ = base_->password_;
        url_.host_ = base_->host_;
        url_.host_kind_ = base_->host_kind_;
        url_.port_ = base_->port_;
    }
    static std::unexpected<Error> fail(ErrorKind kind) { return std::unexpected(Error{kind}); }

    std::string s_;
    const Url* base_;
    Url url_;
    std::vector<std::string> path_;
};

std::expected<Url, Error> Parser::run() {
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    const bool base_is_file = base_ != nullptr && base_->scheme_ == "file";
    // The pointer may step back before the start, so it is signed.
    for (std::ptrdiff_t p = 0;; ++p) {
        const int c = at(p);
        switch (state) {
            case State::SchemeStart:
                if (is_alpha(c)) {
                    buffer.push_back(lower(static_cast<char>(c)));
                    state = State::Scheme;
                } else {
                    state = State::NoScheme;
                    --p;
                }
                break;

            case State::Scheme:
                if (c != -1 && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
                    buffer.push_back(lower(static_cast<char>(c)));
                } else if (c == ':') {
                    url_.scheme_ = std::move(buffer);
                    buffer.clear();
                    url_.special_ = is_special_scheme(url_.scheme_);
                    if (url_.scheme_ == "file") {
                        state = State::File;
                    } else if (url_.special_ && base_ != nullptr &&
                               base_->scheme_ == url_.scheme_) {
                        state = State::SpecialRelativeOrAuthority;
                    } else if (url_.special_) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (at(p + 1) == '/') {
                        state = State::PathOrAuthority;
                        ++p;
                    } else {
                        url_.opaque_path_ = true;
                        state = State::OpaquePath;
                    }
                } else {
                    buffer.clear();
                    state = State::NoScheme;
                    p = -1;
                }
                break;

            case State::NoScheme:
                if (base_ == nullptr) {
                    return fail(ErrorKind::RelativeUrlWithoutBase);
                }
                if (base_->opaque_path_ && c != '#') {
                    return fail(ErrorKind::RelativeUrlWithCannotBeABaseBase);
                }
                if (base_->opaque_path_) {
                    url_.scheme_ = base_->scheme_;
                    url_.special_ = base_->special_;
                    url_.opaque_path_ = true;
                    url_.path_ = base_->path_;
                    url_.query_ = base_->query_;
                    url_.fragment_ = "";
                    state = State::Fragment;
                } else if (!base_is_file) {
                    state = State::Relative;
                    --p;
                } else {
                    state = State::File;
                    --p;
                }
                break;

            case State::SpecialRelativeOrAuthority:
                if (c == '/' && at(p + 1) == '/') {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::Relative;
                    --p;
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::Relative:
                url_.scheme_ = base_->scheme_;
                url_.special_ = base_->special_;
                if (c == '/' || (url_.special_ && c == '\\')) {
                    state = State::RelativeSlash;
                } else {
                    copy_authority_from_base();
                    path_ = split_path(base_->path_);
                    url_.query_ = base_->query_;
                    if (c == '?') {
                        url_.query_ = "";
                        state = State::Query;
                    } else if (c == '#') {
                        url_.fragment_ = "";
                        state = State::Fragment;
                    } else if (c != -1) {
                        url_.query_.reset();
                        shorten_path();
                        state = State::Path;
                        --p;
                    }
                }
                break;

            case State::RelativeSlash:
                if (url_.special_ && (c == '/' || c == '\\')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = State::Authority;
                } else {
                    copy_authority_from_base();
                    state = State::Path;
                    --p;
                }
                break;

            case State::SpecialAuthoritySlashes:
                state = State::SpecialAuthorityIgnoreSlashes;
                if (c == '/' && at(p + 1) == '/') {
                    ++p;
                } else {
                    --p;
                }
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;

            case State::Authority:
                if (c == '@') {
                    if (at_sign_seen) {
                        buffer.insert(0, "%40");
                    }
                    at_sign_seen = true;
                    for (unsigned char b : buffer) {
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        append_encoded(password_token_seen ? url_.password_ : url_.username_, b,
                                       userinfo_set);
                    }
                    buffer.clear();
                } else if (c == -1 || c == '/' || c == '?' || c == '#' ||
                           (url_.special_ && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) {
                        return fail(ErrorKind::EmptyHost);
                    }
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::Host:
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) {
                        return fail(ErrorKind::EmptyHost);
                    }
                    auto host = parse_host(buffer, url_.special_);
                    if (!host) {
                        return fail(host.error());
                    }
                    set_host(std::move(*host));
                    buffer.clear();
                    state = State::Port;
                } else if (c == -1 || c == '/' || c == '?' || c == '#' ||
                           (url_.special_ && c == '\\')) {
                    --p;
                    if (url_.special_ && buffer.empty()) {
                        return fail(ErrorKind::EmptyHost);
                    }
                    auto host = parse_host(buffer, url_.special_);
                    if (!host) {
                        return fail(host.error());
                    }
                    set_host(std::move(*host));
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') {
                        inside_brackets = true;
                    } else if (c == ']') {
                        inside_brackets = false;
                    }
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::Port:
                if (is_digit(c)) {
                    buffer.push_back(static_cast<char>(c));
                } else if (c == -1 || c == '/' || c == '?' || c == '#' ||
                           (url_.special_ && c == '\\')) {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (char d : buffer) {
                            port = port * 10 + static_cast<std::uint32_t>(d - '0');
                            if (port > 65535) {
                                return fail(ErrorKind::InvalidPort);
                            }
                        }
                        const auto known = default_port(url_.scheme_);
                        if (known && *known == port) {
                            url_.port_.reset();
                        } else {
                            url_.port_ = static_cast<std::uint16_t>(port);
                        }
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    return fail(ErrorKind::InvalidPort);
                }
                break;

            case State::File:
                url_.scheme_ = "file";
                url_.special_ = true;
                url_.host_.clear();
                url_.host_kind_ = HostKind::Empty;
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else if (base_is_file) {
                    url_.host_ = base_->host_;
                    url_.host_kind_ = base_->host_kind_;
                    path_ = split_path(base_->path_);
                    url_.query_ = base_->query_;
                    if (c == '?') {
                        url_.query_ = "";
                        state = State::Query;
                    } else if (c == '#') {
                        url_.fragment_ = "";
                        state = State::Fragment;
                    } else if (c != -1) {
                        url_.query_.reset();
                        if (!starts_with_drive_letter(remaining_from(p))) {
                            shorten_path();
                        } else {
                            path_.clear();
                        }
                        state = State::Path;
                        --p;
                    }
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    if (base_is_file) {
                        url_.host_ = base_->host_;
                        url_.host_kind_ = base_->host_kind_;
                        if (!starts_with_drive_letter(remaining_from(p))) {
                            const auto base_path = split_path(base_->path_);
                            if (!base_path.empty() && is_normalized_drive_letter(base_path[0])) {
                                path_.push_back(base_path[0]);
                            }
                        }
                    }
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileHost:
                if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (is_drive_letter(buffer)) {
                        // "file://C:/x": the drive letter is the first segment, not a host.
                        state = State::Path;
                    } else if (buffer.empty()) {
                        url_.host_.clear();
                        url_.host_kind_ = HostKind::Empty;
                        state = State::PathStart;
                    } else {
                        auto host = parse_host(buffer, true);
                        if (!host) {
                            return fail(host.error());
                        }
                        if (host->text == "localhost") {
                            host->text.clear();
                            host->kind = HostKind::Empty;
                        }
                        set_host(std::move(*host));
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::PathStart:
                if (url_.special_) {
                    state = State::Path;
                    if (c != '/' && c != '\\') {
                        --p;
                    }
                } else if (c == '?') {
                    url_.query_ = "";
                    state = State::Query;
                } else if (c == '#') {
                    url_.fragment_ = "";
                    state = State::Fragment;
                } else if (c != -1) {
                    state = State::Path;
                    if (c != '/') {
                        --p;
                    }
                }
                break;

            case State::Path: {
                const bool slash = c == '/' || (url_.special_ && c == '\\');
                if (c == -1 || slash || c == '?' || c == '#') {
                    if (is_double_dot(buffer)) {
                        shorten_path();
                        if (!slash) {
                            path_.emplace_back();
                        }
                    } else if (is_single_dot(buffer)) {
                        if (!slash) {
                            path_.emplace_back();
                        }
                    } else {
                        if (url_.scheme_ == "file" && path_.empty() && is_drive_letter(buffer)) {
                            buffer[1] = ':';
                        }
                        path_.push_back(std::move(buffer));
                    }
                    buffer.clear();
                    if (c == '?') {
                        url_.query_ = "";
                        state = State::Query;
                    } else if (c == '#') {
                        url_.fragment_ = "";
                        state = State::Fragment;
                    }
                } else {
                    append_encoded(buffer, static_cast<unsigned char>(c), path_set);
                }
                break;
            }

            case State::OpaquePath:
                if (c == '?') {
                    url_.query_ = "";
                    state = State::Query;
                } else if (c == '#') {
                    url_.fragment_ = "";
                    state = State::Fragment;
                } else if (c != -1) {
                    append_encoded(url_.path_, static_cast<unsigned char>(c), c0_control_set);
                }
                break;

            case State::Query:
                if (c == '#') {
                    url_.fragment_ = "";
                    state = State::Fragment;
                } else if (c != -1) {
                    append_encoded(*url_.query_, static_cast<unsigned char>(c),
                                   url_.special_ ? special_query_set : query_set);
                }
                break;

            case State::Fragment:
                if (c != -1) {
                    append_encoded(*url_.fragment_, static_cast<unsigned char>(c), fragment_set);
                }
                break;
        }
        if (p >= static_cast<std::ptrdiff_t>(s_.size())) {
            break;
        }
    }
    if (!url_.opaque_path_) {
        url_.path_.clear();
        for (const auto& segment : path_) {
            url_.path_.push_back('/');
            url_.path_.append(segment);
        }
    }
    url_.serialize();
    return std::move(url_);
}

// ---- Url ------------------------------------------------------------------------------------

std::string_view Error::message() const {
    switch (kind) {
        case ErrorKind::EmptyHost:
            return "empty host";
        case ErrorKind::IdnaError:
            return "invalid international domain name";
        case ErrorKind::InvalidPort:
            return "invalid port number";
        case ErrorKind::InvalidIpv4Address:
            return "invalid IPv4 address";
        case ErrorKind::InvalidIpv6Address:
            return "invalid IPv6 address";
        case ErrorKind::InvalidDomainCharacter:
            return "invalid domain character";
        case ErrorKind::RelativeUrlWithoutBase:
            return "relative URL without a base";
        case ErrorKind::RelativeUrlWithCannotBeABaseBase:
            return "relative URL with a cannot-be-a-base base";
    }
    return "invalid URL";
}

std::expected<Url, Error> Url::parse(std::string_view input) {
    return Parser(clean_input(input), nullptr).run();
}

std::expected<Url, Error> Url::parse(std::string_view input, const Url& base) {
    return Parser(clean_input(input), &base).run();
}

std::expected<Url, Error> Url::join(std::string_view reference) const {
    return parse(reference, *this);
}

void Url::serialize() {
    href_ = scheme_;
    href_.push_back(':');
    if (has_host()) {
        href_.append("//");
        if (!username_.empty() || !password_.empty()) {
            href_.append(username_);
            if (!password_.empty()) {
                href_.push_back(':');
                href_.append(password_);
            }
            href_.push_back('@');
        }
        href_.append(host_);
        if (port_) {
            href_.push_back(':');
            href_.append(std::to_string(*port_));
        }
    } else if (!opaque_path_ && path_.size() > 1 && path_[0] == '/' && path_[1] == '/') {
        // Without this "/." the path's empty first segment would read back as an authority.
        href_.append("/.");
    }
    href_.append(path_);
    if (query_) {
        href_.push_back('?');
        href_.append(*query_);
    }
    if (fragment_) {
        href_.push_back('#');
        href_.append(*fragment_);
    }
}

std::string Url::host() const {
    if (!port_) {
        return host_;
    }
    return host_ + ":" + std::to_string(*port_);
}

std::optional<std::uint16_t> Url::port_or_known_default() const {
    return port_ ? port_ : default_port(scheme_);
}

std::string Url::port_string() const {
    return port_ ? std::to_string(*port_) : std::string{};
}

std::optional<std::vector<std::string_view>> Url::path_segments() const {
    if (opaque_path_) {
        return std::nullopt;
    }
    std::vector<std::string_view> segments;
    std::string_view rest = path_;
    if (rest.empty()) {
        return segments;
    }
    rest.remove_prefix(1);
    while (true) {
        const std::size_t slash = rest.find('/');
        segments.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) {
            return segments;
        }
        rest.remove_prefix(slash + 1);
    }
}

std::optional<std::string_view> Url::query() const {
    if (!query_) {
        return std::nullopt;
    }
    return std::string_view(*query_);
}

std::string Url::search() const {
    return query_ && !query_->empty() ? "?" + *query_ : std::string{};
}

std::optional<std::string_view> Url::fragment() const {
    if (!fragment_) {
        return std::nullopt;
    }
    return std::string_view(*fragment_);
}

std::string Url::hash() const {
    return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string{};
}

std::string Url::origin() const {
    if (scheme_ == "blob") {
        const auto inner = Url::parse(path_);
        if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) {
            return inner->origin();
        }
        return "null";
    }
    if (special_ && scheme_ != "file") {
        return scheme_ + "://" + host();
    }
    return "null";
}

std::vector<text::Pair> Url::query_pairs() const {
    return query_ ? text::form_decode_pairs(*query_) : std::vector<text::Pair>{};
}

void Url::append_query_pairs(const std::vector<text::Pair>& pairs) {
    if (pairs.empty()) {
        return;
    }
    if (!query_) {
        query_.emplace();
    }
    if (!query_->empty()) {
        query_->push_back('&');
    }
    query_->append(text::form_encode_pairs(pairs));
    serialize();
}

void Url::append_query_pair(std::string_view name, std::string_view value) {
    append_query_pairs({{std::string(name), std::string(value)}});
}

}  // namespace zilvo::url
