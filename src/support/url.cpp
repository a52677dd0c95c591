/*
 * Parses URLs with a state machine in the manner of the URL Standard and keeps the parts next to
 * their serialized form. Parsing first cleans the input, then walks it once with a movable
 * position, filling the parts of a Url and a separate list of path segments; a base URL supplies
 * the parts a relative reference leaves out. Host text is handed to the host parser, and the first
 * error ends the run without a partial result. The list is joined and the string form built at the
 * end, so code that changes a part later must serialize again.
 */
#include "support/url.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "support/url_host.hpp"

namespace zilvo::url {
namespace {

// Percent-encode sets. Every byte above 0x7E is in each of them, so the parser can work on
// UTF-8 bytes: encoding a character is encoding each of its bytes.
constexpr bool in_c0_control_set(unsigned char c) {
    // DEL and all bytes of multi-byte characters fall under the second test. "%" is in none of the
    // sets built on this one, so escapes already present in the input are kept and not encoded
    // twice.
    return c < 0x20 || c > 0x7E;
}
constexpr bool in_fragment_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
constexpr bool in_query_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
constexpr bool in_special_query_set(unsigned char c) {
    // The single quote is encoded in queries of special schemes only; other schemes keep it.
    return in_query_set(c) || c == '\'';
}
constexpr bool in_path_set(unsigned char c) {
    return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}
constexpr bool in_userinfo_set(unsigned char c) {
    // The range from "[" to "^" takes in "[", "\", "]" and "^".
    return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
           (c >= '[' && c <= '^') || c == '|';
}

using Set = std::array<bool, 256>;
constexpr Set make_set(bool (*in)(unsigned char)) {
    Set set{};
    // The counter is wider than a byte on purpose: an unsigned char would wrap from 255 to 0 and
    // the loop would not end.
    for (unsigned c = 0; c < 256; ++c) {
        set[c] = in(static_cast<unsigned char>(c));
    }
    return set;
}
// The predicates are turned into lookup tables at compile time, so encoding costs one array read
// per byte while parsing.
constexpr Set c0_control_set = make_set(in_c0_control_set);
constexpr Set fragment_set = make_set(in_fragment_set);
constexpr Set query_set = make_set(in_query_set);
constexpr Set special_query_set = make_set(in_special_query_set);
constexpr Set path_set = make_set(in_path_set);
constexpr Set userinfo_set = make_set(in_userinfo_set);

void append_encoded(std::string& out, unsigned char c, const Set& set) {
    static constexpr char digits[] = "0123456789ABCDEF";
    if (set[c]) {
        // The high four bits come first, then the low four: a space, 0x20, becomes "%20".
        out.push_back('%');
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0x0F]);
    } else {
        out.push_back(static_cast<char>(c));
    }
}

// The same for a run of bytes, copying the stretches that need no encoding whole.
void append_encoded(std::string& out, std::string_view run, const Set& set) {
    // `start` is the first byte not yet written. When a byte needs encoding, the stretch before it
    // is copied, then the escape, and `start` moves past it; the last append takes the tail.
    std::size_t start = 0;
    for (std::size_t i = 0; i < run.size(); ++i) {
        const auto c = static_cast<unsigned char>(run[i]);
        if (set[c]) {
            out.append(run, start, i - start);
            append_encoded(out, c, set);
            start = i + 1;
        }
    }
    out.append(run, start, run.size() - start);
}

// Takes an int so that the -1 the parser uses for the end of input can be passed in; it fails both
// ranges.
bool is_alpha(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
    return c >= '0' && c <= '9';
}
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_special_scheme(std::string_view s) {
    // The comparison is exact, so the scheme must already be in lower case; the parser lowers it
    // letter by letter.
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
    // "file" is special but has no default port, and neither have schemes outside the list.
    return std::nullopt;
}

// Accepts both "C:" and "C|". The stricter form below takes only the colon, which is how the
// parser stores a drive letter.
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
    // The pair counts only when the segment ends there: "C:/x" starts with a drive letter, "C:x"
    // does not.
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
    // Escaped dots count as dots in either letter case, so "%2E" is a single dot and ".%2e" a
    // double one.
    return s == "." || iequals(s, "%2e");
}
bool is_double_dot(std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

std::string clean_input(std::string_view input) {
    // Backs `input` when the text had to be repaired, so it must stay alive until the end of the
    // function. Repairing first means that the parser sees valid UTF-8.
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
    while (!input.empty()) {
        // With no tab or newline left the search gives npos; clamping it to the size makes the
        // last stretch reach the end.
        const std::size_t cut = std::min(input.find_first_of("\t\n\r"), input.size());
        out.append(input.substr(0, cut));
        // Drops the copied stretch and the one character after it. The clamp covers the last
        // round, where there is no such character.
        input.remove_prefix(std::min(cut + 1, input.size()));
    }
    return out;
}

// Turns a stored path back into the list the parser works on. "/a/b" gives "a" and "b", "/" gives
// one empty segment, and an empty path gives none, so joining with a "/" before each segment
// restores the path. The first character is dropped unseen and must be the slash.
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
    // The base is borrowed and must outlive the run. A parser serves for one run, because its
    // result is moved out of it.
    Parser(std::string input, const Url* base) : s_(std::move(input)), base_(base) {}

    std::expected<Url, Error> run();

  private:
    // Each state deals with the character at the current position. Stepping the position back
    // before a change of state lets the next state see the same character; not stepping back
    // consumes it.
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
        // Positions outside the input, before the start as well as past the end, read as -1. Going
        // through unsigned char keeps bytes above 0x7F positive, so none can be mistaken for that
        // mark.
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
    void set_host(host::Host host) {
        url_.host_ = std::move(host.text);
        url_.host_kind_ = host.kind;
    }
    void copy_authority_from_base() {
        // Credentials, host and port travel together. Scheme, path and query are left to the
        // calling state, since they depend on how the reference begins.
        url_.username_ = base_->username_;
        url_.password_ = base_->password_;
        url_.host_ = base_->host_;
        url_.host_kind_ = base_->host_kind_;
        url_.port_ = base_->port_;
    }
    // Appends, encoded, the bytes from `p` up to the first of `stops` or the end, and returns
    // the position of the last byte taken, so that the loop's step lands on the stop.
    std::ptrdiff_t append_run(std::string& out, std::ptrdiff_t p, const Set& set,
                              std::string_view stops) const {
        // Callers come here with `p` on a character that is not one of the stops, so at least one
        // byte is taken. An empty run would return `p - 1`, and the loop would stay on the same
        // spot.
        const std::string_view rest = std::string_view(s_).substr(static_cast<std::size_t>(p));
        const std::size_t length = std::min(rest.find_first_of(stops), rest.size());
        append_encoded(out, rest.substr(0, length), set);
        return p + static_cast<std::ptrdiff_t>(length) - 1;
    }
    static std::unexpected<Error> fail(ErrorKind kind) { return std::unexpected(Error{kind}); }

    std::string s_;
    const Url* base_;
    Url url_;
    // Path segments without slashes, already encoded. They are joined into the URL at the end,
    // while an opaque path is written straight into the URL and leaves this list empty.
    std::vector<std::string> path_;
};

// Each round looks at one character, with -1 standing for the end of input, so the current state
// gets a turn at the end to finish what it has gathered. An error returns at once.
std::expected<Url, Error> Parser::run() {
    State state = State::SchemeStart;
    // Holds the piece being gathered: scheme, user information, host, port or path segment. A
    // state that finishes a piece clears it, with one exception in the file host state.
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    // Outlives a single "@", because user information containing several of them is handled in
    // several parts.
    bool password_token_seen = false;
    const bool base_is_file = base_ != nullptr && base_->scheme_ == "file";
    // The pointer may step back before the start, so it is signed.
    for (std::ptrdiff_t p = 0;; ++p) {
        const int c = at(p);
        switch (state) {
            case State::SchemeStart:
                if (is_alpha(c)) {
                    // Lowering the scheme here lets later code compare schemes exactly.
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
                    // After the move the content of the string is unspecified; clearing gives the
                    // next state a known empty buffer.
                    buffer.clear();
                    url_.special_ = is_special_scheme(url_.scheme_);
                    if (url_.scheme_ == "file") {
                        // A base of the same special scheme makes "http:x" a relative reference.
                        // The other special schemes go straight to an authority, however many
                        // slashes follow.
                        state = State::File;
                    } else if (url_.special_ && base_ != nullptr &&
                               base_->scheme_ == url_.scheme_) {
                        state = State::SpecialRelativeOrAuthority;
                    } else if (url_.special_) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (at(p + 1) == '/') {
                        state = State::PathOrAuthority;
                        // Steps over the slash just tested, so the next state sees what follows
                        // it: for "foo:/x" that is "x".
                        ++p;
                    } else {
                        // No slash after the scheme, as in "mailto:x": the rest is an opaque
                        // string without segments or host.
                        url_.opaque_path_ = true;
                        state = State::OpaquePath;
                    }
                } else {
                    buffer.clear();
                    state = State::NoScheme;
                    // What looked like a scheme was not one, as in "foo/bar". The loop's step
                    // turns -1 into 0, so the input is read again from its first character.
                    p = -1;
                }
                break;

            case State::NoScheme:
                if (base_ == nullptr) {
                    return fail(ErrorKind::RelativeUrlWithoutBase);
                }
                // A base with an opaque path has no segments to resolve against, so a reference to
                // it can only replace the fragment.
                if (base_->opaque_path_ && c != '#') {
                    return fail(ErrorKind::RelativeUrlWithCannotBeABaseBase);
                }
                if (base_->opaque_path_) {
                    url_.scheme_ = base_->scheme_;
                    url_.special_ = base_->special_;
                    url_.opaque_path_ = true;
                    // The opaque path is copied directly and not by way of the segment list, which
                    // is not used for such URLs.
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
                // With a base of the same scheme, two slashes are needed to name a new authority;
                // "http:/a" therefore keeps the base's host and sets the path.
                if (c == '/' && at(p + 1) == '/') {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::Relative;
                    --p;
                }
                break;

            case State::PathOrAuthority:
                // One slash is already consumed. A second one opens an authority; anything else
                // belongs to the first path segment.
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
                    // The query is taken over first and then replaced or dropped by the cases
                    // below. An empty reference reaches none of them and yields the base without
                    // its fragment.
                    url_.query_ = base_->query_;
                    if (c == '?') {
                        url_.query_ = "";
                        state = State::Query;
                    } else if (c == '#') {
                        url_.fragment_ = "";
                        state = State::Fragment;
                    } else if (c != -1) {
                        url_.query_.reset();
                        // The base's last segment gives way to the reference: "c" against "/a/b"
                        // leaves "a" in the list and ends as "/a/c". The base's query goes too, as
                        // it belonged to the old path.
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
                    // A single slash, as in "/x", keeps the base's authority but none of its path;
                    // the segment list is still empty here.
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
                        // An earlier "@" turned out to be part of the user information and is put
                        // back in encoded form. In "a@b@c" the buffer "b" becomes "%40b", the user
                        // name "a%40b", and "c" the host.
                        buffer.insert(0, "%40");
                    }
                    at_sign_seen = true;
                    for (unsigned char b : buffer) {
                        // The first colon separates user name and password and is itself dropped.
                        // Later colons belong to the password and are encoded.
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
                // Inside brackets a colon is part of an IPv6 address and does not start the port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) {
                        return fail(ErrorKind::EmptyHost);
                    }
                    auto host = host::parse(buffer, url_.special_);
                    if (!host) {
                        return fail(host.error());
                    }
                    set_host(std::move(*host));
                    buffer.clear();
                    state = State::Port;
                } else if (c == -1 || c == '/' || c == '?' || c == '#' ||
                           (url_.special_ && c == '\\')) {
                    --p;
                    // A special URL must have a host. Other schemes may go on with an empty one,
                    // which is passed to the host parser like any other text.
                    if (url_.special_ && buffer.empty()) {
                        return fail(ErrorKind::EmptyHost);
                    }
                    auto host = host::parse(buffer, url_.special_);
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
                    // A colon with no digits after it is accepted and leaves the port unset.
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (char d : buffer) {
                            port = port * 10 + static_cast<std::uint32_t>(d - '0');
                            // Checked after each digit, so the value stays below 655360 before it
                            // is rejected, and a long run of digits cannot overflow. Leading zeros
                            // do no harm.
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
                // Set here as well as in the scheme state, because a reference without a scheme
                // comes here when its base is a file URL.
                url_.scheme_ = "file";
                url_.special_ = true;
                url_.host_.clear();
                url_.host_kind_ = HostKind::Empty;
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else if (base_is_file) {
                    // Resolves like the relative state, without credentials or port. With no
                    // character left, the base's path and query stay.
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
                    // The buffer is deliberately not cleared in this case: the path state finds
                    // the drive letter in it and stores it as the first segment.
                    if (is_drive_letter(buffer)) {
                        // "file://C:/x": the drive letter is the first segment, not a host.
                        state = State::Path;
                    } else if (buffer.empty()) {
                        url_.host_.clear();
                        url_.host_kind_ = HostKind::Empty;
                        state = State::PathStart;
                    } else {
                        auto host = host::parse(buffer, true);
                        if (!host) {
                            return fail(host.error());
                        }
                        // For file URLs "localhost" means the same as no host, so both spellings
                        // end with an empty host.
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
                        // A final ".." names a directory, so an empty segment is added to keep the
                        // closing slash: "/a/b/.." drops "b" and ends as "/a/". With a slash
                        // following, the next segment does that job.
                        if (!slash) {
                            path_.emplace_back();
                        }
                    } else if (is_single_dot(buffer)) {
                        // A single dot adds nothing in the middle of a path; at its end it leaves
                        // the closing slash, so "/a/." becomes "/a/".
                        if (!slash) {
                            path_.emplace_back();
                        }
                    } else {
                        if (url_.scheme_ == "file" && path_.empty() && is_drive_letter(buffer)) {
                            // A drive letter in first place is stored with a colon, the form that
                            // shortening and later resolution look for.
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
                    // Gathers the segment up to its end in one step. Encoding before the dot tests
                    // is harmless, since neither dots nor existing escapes are changed by it.
                    p = append_run(buffer, p, path_set, url_.special_ ? "/\\?#" : "/?#");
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
                    // An opaque path is kept nearly as written: just controls, DEL and non-ASCII
                    // bytes are encoded, and dots or slashes have no meaning in it.
                    p = append_run(url_.path_, p, c0_control_set, "?#");
                }
                break;

            case State::Query:
                if (c == '#') {
                    url_.fragment_ = "";
                    state = State::Fragment;
                } else if (c != -1) {
                    p = append_run(*url_.query_, p, url_.special_ ? special_query_set : query_set,
                                   "#");
                }
                break;

            case State::Fragment:
                if (c != -1) {
                    // With no stop characters the run takes the whole rest of the input; a further
                    // "#" is ordinary text in a fragment.
                    p = append_run(*url_.fragment_, p, fragment_set, "");
                }
                break;
        }
        // Tested after the state has run, so a state that stepped back at the end gets its
        // successor one more round. The size is cast to signed because a position of -1 compared
        // as unsigned would look huge and end the loop too early.
        if (p >= static_cast<std::ptrdiff_t>(s_.size())) {
            break;
        }
    }
    // Each segment gets a slash before it, so a list with one empty segment becomes "/" and an
    // empty list an empty path.
    if (!url_.opaque_path_) {
        url_.path_.clear();
        for (const auto& segment : path_) {
            url_.path_.push_back('/');
            url_.path_.append(segment);
        }
    }
    // Must come last, since it reads all the other parts.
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
    // The base is read during the call only; the result holds its own copies of what it takes
    // over.
    return Parser(clean_input(input), &base).run();
}

std::expected<Url, Error> Url::join(std::string_view reference) const {
    return parse(reference, *this);
}

// Rebuilds the full string from the parts, which are already encoded and are written as they
// stand. It has to run after a part changes, or the string no longer matches.
void Url::serialize() {
    href_ = scheme_;
    href_.push_back(':');
    if (has_host()) {
        href_.append("//");
        // A password without a user name still needs the separators and is written as
        // ":password@".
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
    // A query that is present but empty still writes its "?", so "a?" and "a" remain different
    // URLs. The fragment below follows the same rule.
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
    // The port appears only when it differs from the scheme's default, because the parser leaves a
    // default port unset.
    if (!port_) {
        return host_;
    }
    return host_ + ":" + std::to_string(*port_);
}

std::optional<std::uint16_t> Url::port_or_known_default() const {
    // Empty when no port was given and the scheme has none of its own, as with "file".
    return port_ ? port_ : default_port(scheme_);
}

std::string Url::port_string() const {
    return port_ ? std::to_string(*port_) : std::string{};
}

// Gives nothing for an opaque path, which has no segments. The views point into this URL and are
// valid only as long as it lives and its path is unchanged; "/" gives one empty segment.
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
    // Keeps a missing query apart from an empty one: the first gives no value, the second an empty
    // view.
    if (!query_) {
        return std::nullopt;
    }
    return std::string_view(*query_);
}

std::string Url::search() const {
    // Here a missing and an empty query look the same, both giving an empty string; otherwise the
    // "?" is included.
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
        // The port is part of the origin when it is not the default one, since `host()` adds it.
        return scheme_ + "://" + host();
    }
    return "null";
}

std::vector<text::Pair> Url::query_pairs() const {
    return query_ ? text::form_decode_pairs(*query_) : std::vector<text::Pair>{};
}

void Url::append_query_pairs(const std::vector<text::Pair>& pairs) {
    // Returning early leaves the URL untouched; going on would create an empty query and add a
    // bare "?".
    if (pairs.empty()) {
        return;
    }
    if (!query_) {
        query_.emplace();
    }
    // The separator is needed only after existing text: "a=1" with the pair b, 2 becomes
    // "a=1&b=2".
    if (!query_->empty()) {
        query_->push_back('&');
    }
    // Form encoding leaves no byte that the query sets would encode, so the result can be appended
    // directly.
    query_->append(text::form_encode_pairs(pairs));
    serialize();
}

void Url::append_query_pair(std::string_view name, std::string_view value) {
    append_query_pairs({{std::string(name), std::string(value)}});
}

}  // namespace zilvo::url
