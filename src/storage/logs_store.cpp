#include "storage/logs_store.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <optional>

#include "support/text.hpp"

namespace zilvo::logs_store {
namespace {

// Every piece below is matched in time linear in what it reads: runs are possessive and the
// scanners never read a byte more than a bounded number of times, so a multi-megabyte body costs
// no more per byte than a short one, and no PCRE2 limit is ever near.

using regex::Regex;
template <class T>
using Result = std::expected<T, regex::Error>;

// What a redaction that could not finish returns, in place of the whole text.
constexpr std::string_view kFailed = "[REDACTED]";

const Regex& compiled(const std::string& pattern, const char* what) {
    auto result = Regex::compile(pattern);
    if (!result) {
        std::fprintf(stderr, "%s must compile: %s\n", what, result.error().message.c_str());
        std::abort();
    }
    return *new Regex(std::move(*result));
}

#define ZILVO_SECRET_KEYS "profile[_-]?token|token|password|passwd|secret|(?P<auth>authorization)"
#define ZILVO_DEVICE_KEYS                                                                        \
    "device[_-]?credential|installation[_-]?id|fingerprint(?:[_-]?hash)?|device[_-]?public[_-]?" \
    "key"

// A key as a whole word. Every key starts with a word character, so the leading word boundary is
// written as the lookbehind it amounts to: the engine can then skip ahead to the keys' first
// letters.
std::string key_pattern(const char* keys) {
    return std::string("(?i)(?<!\\w)(?:") + keys + ")\\b";
}

// Pieces matched at a given offset (\G anchors them there).
const Regex& separator() {  // between a key and its value
    static const Regex& pattern = compiled(R"(\G\s*+[:=]\s*+)", "separator regex");
    return pattern;
}
const Regex& member_separator() {  // a JSON member's key quote and colon
    static const Regex& pattern = compiled(R"(\G"\s*+:\s*+)", "member separator regex");
    return pattern;
}
const Regex& bare_value() {
    static const Regex& pattern = compiled(R"(\G[^"',\s}]*+)", "bare value regex");
    return pattern;
}
const Regex& white_space() {
    static const Regex& pattern = compiled(R"(\G\s*+)", "white space regex");
    return pattern;
}
const Regex& common_scheme() {  // schemes that announce a credential after any key
    static const Regex& pattern = compiled(R"((?i)\G(?:bearer|basic)\z)", "scheme regex");
    return pattern;
}
const Regex& url_marker() {
    static const Regex& pattern =
        compiled(R"((?i)/api/app/profile/|subscription|profileToken=|token=)", "url marker regex");
    return pattern;
}
// A key of either field pass at the very end of a value, before its separator or part of it:
// that key's own value starts where this one stops.
const Regex& trailing_key() {
    static const Regex& pattern = compiled("(?i)(?<!\\w)(?P<key>(?:" ZILVO_SECRET_KEYS
                                           "|" ZILVO_DEVICE_KEYS ")\\b)(?:\\s*+[:=])?\\s*+\\z",
                                           "trailing key regex");
    return pattern;
}

// Inside a plain stretch, a key whose value takes in the credential after the stretch: an
// authorization with its separator anywhere, or any key with its separator and a scheme at the
// very end.
const Regex& inner_authorization_key() {
    static const Regex& pattern =
        compiled("(?i)(?<!\\w)authorization\\b\\s*+[:=]", "inner authorization key regex");
    return pattern;
}
const Regex& trailing_scheme_key() {
    static const Regex& pattern = compiled("(?i)(?<!\\w)(?:" ZILVO_SECRET_KEYS "|" ZILVO_DEVICE_KEYS
                                           ")\\b\\s*+[:=]\\s*+(?:bearer|basic)\\z",
                                           "trailing scheme key regex");
    return pattern;
}

// The first match at or after `start` that ends where `text` ends. Patterns that end in \z go
// through here: PCRE2's interpreter also lets \z match just before an invalid UTF-8 sequence,
// where the JIT does not, so a match that stops short is passed over. Nothing matches across an
// invalid sequence, so the match sought starts after the end of the one passed over.
Result<std::optional<regex::Match>> find_to_end(const Regex& pattern, std::string_view text,
                                                std::size_t start) {
    for (;;) {
        auto found = pattern.find(text, start);
        if (!found || !*found || (**found).whole.end == text.size()) {
            return found;
        }
        start = std::max((**found).whole.end, (**found).whole.begin + 1);
    }
}

// The end of the match of an anchored piece at `at`.
Result<std::size_t> end_of(const Regex& piece, std::string_view text, std::size_t at) {
    auto found = piece.find(text, at);
    if (!found) {
        return std::unexpected(found.error());
    }
    return *found ? (**found).whole.end : at;
}

bool group_matched(const Regex& pattern, const regex::Match& match, std::string_view name) {
    const auto number = pattern.group_number(name);
    return number && match.groups[*number - 1].has_value();
}

// The offset of the quote that closes the one at `open` (a backslash escapes the next byte), or
// the end of the text.
std::size_t closing_quote(std::string_view text, std::size_t open) {
    const char quote = text[open];
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == quote) {
            return i;
        }
    }
    return text.size();
}

// The offset just after the bracket that closes the one at `open`, strings skipped, or the end
// of the text.
std::size_t closing_bracket(std::string_view text, std::size_t open) {
    std::size_t depth = 0;
    for (std::size_t i = open; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            i = closing_quote(text, i);
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            return i + 1;
        }
    }
    return text.size();
}

// A text rebuilt with some of its stretches replaced, left to right; a text without any
// replacement is handed back as it is.
class Splice {
  public:
    explicit Splice(std::string text) : text_(std::move(text)) {}
    const std::string& text() const { return text_; }
    // Replaces [begin, end) by `with`; `begin` lies at or after the end of the last replacement.
    void replace(std::size_t begin, std::size_t end, std::string_view with) {
        out_.append(text_, copied_, begin - copied_).append(with);
        copied_ = end;
        replaced_ = true;
    }
    std::string finish() && {
        if (!replaced_) {
            return std::move(text_);
        }
        out_.append(text_, copied_, std::string::npos);
        return std::move(out_);
    }

  private:
    std::string text_;
    std::string out_;
    std::size_t copied_ = 0;
    bool replaced_ = false;
};

struct Value {
    std::size_t begin = 0;  // where the value starts, after the separator
    std::size_t end = 0;    // what is redacted ends here
    bool member = false;    // a JSON member: "key":"<marker>"
    bool closed = false;    // the end is the value's own closing quote, which stays
};

// A value that ends a plain stretch (from `value.begin`) with the credentials it takes in: each
// stretch (the value, then each credential taken in) takes in the next one after white space
// when it is the value of an authorization, a Bearer or Basic scheme, or holds a key whose own
// value would take it in.
Result<Value> with_credentials(std::string_view text, Value value, bool authorization) {
    std::size_t stretch = value.begin;
    for (bool takes_credential = authorization;; takes_credential = false) {
        const std::string_view plain_text = text.substr(stretch, value.end - stretch);
        for (const Regex* form : {&common_scheme(), &trailing_scheme_key()}) {
            if (takes_credential) {
                break;
            }
            auto found = find_to_end(*form, plain_text, 0);
            if (!found) {
                return std::unexpected(found.error());
            }
            takes_credential = found->has_value();
        }
        if (!takes_credential) {
            auto found = inner_authorization_key().is_match(plain_text);
            if (!found) {
                return std::unexpected(found.error());
            }
            takes_credential = *found;
        }
        if (!takes_credential) {
            break;
        }
        auto spaces = end_of(white_space(), text, value.end);
        if (!spaces) {
            return std::unexpected(spaces.error());
        }
        auto credential = end_of(bare_value(), text, *spaces);
        if (!credential) {
            return std::unexpected(credential.error());
        }
        if (*spaces == value.end || *credential == *spaces) {
            break;
        }
        stretch = *spaces;
        value.end = *credential;
    }
    return value;
}

// The value of the key that ends at `key_end`, or none when nothing there is a value:
// - a JSON member ("key" then a colon): a string up to its closing quote, an object or array up
//   to its closing bracket, anything else as a plain value (below);
// - a key, ":" or "=": a quoted value up to its closing quote, else the plain value (ended by a
//   comma, brace, quote or white space) with the credentials it takes in (`with_credentials`).
// A value missing its closing quote or bracket runs to the end of the text.
Result<std::optional<Value>> value_after(std::string_view text, std::size_t key_end,
                                         bool authorization) {
    Value value;
    auto member = end_of(member_separator(), text, key_end);
    if (!member) {
        return std::unexpected(member.error());
    }
    if (*member != key_end) {
        value.member = true;
        value.begin = *member;
        if (value.begin == text.size()) {
            return std::nullopt;
        }
        const char first = text[value.begin];
        if (first == '"') {
            value.end = closing_quote(text, value.begin);
            value.closed = value.end < text.size();
            return value;
        }
        std::size_t end = value.begin;
        const bool bracket = first == '{' || first == '[';
        if (bracket) {
            end = closing_bracket(text, value.begin);
        }
        auto rest = end_of(bare_value(), text, end);
        if (!rest) {
            return std::unexpected(rest.error());
        }
        value.end = *rest;
        if (value.end == value.begin) {
            return std::nullopt;
        }
        if (bracket) {
            return value;
        }
        // A member's plain value takes in credentials as a field's does.
        auto plain = with_credentials(text, value, authorization);
        if (!plain) {
            return std::unexpected(plain.error());
        }
        return *plain;
    }
    auto separated = end_of(separator(), text, key_end);
    if (!separated) {
        return std::unexpected(separated.error());
    }
    if (*separated == key_end) {
        return std::nullopt;
    }
    value.begin = *separated;
    if (value.begin < text.size() && (text[value.begin] == '"' || text[value.begin] == '\'')) {
        value.end = closing_quote(text, value.begin);
        if (value.end == value.begin + 1) {
            return std::nullopt;  // an empty quoted value hides nothing
        }
        value.closed = value.end < text.size();
        return value;
    }
    auto plain = end_of(bare_value(), text, value.begin);
    if (!plain) {
        return std::unexpected(plain.error());
    }
    if (*plain == value.begin) {
        return std::nullopt;
    }
    value.end = *plain;
    return with_credentials(text, value, authorization);
}

// One field pass. Each key's value is replaced by the marker; a JSON member keeps its shape.
// A value can take in another key (a value that is itself "key:", or a member's string that an
// unbalanced quote stretched over the next field): when such a key stands at the very end of the
// value, its own value is taken in too, so no form here hides less than the plain key=value form
// would.
Result<std::string> replace_fields(const Regex& keys, std::string input, std::string_view marker) {
    Splice splice(std::move(input));
    const std::string& text = splice.text();
    const std::string member_marker = std::string("\":\"").append(marker);
    const std::string closed_member_marker = std::string(member_marker).append("\"");
    const std::string field_marker = std::string("=").append(marker);
    std::size_t start = 0;
    while (start < text.size()) {
        auto found = keys.find(text, start);
        if (!found) {
            return std::unexpected(found.error());
        }
        if (!*found) {
            break;
        }
        const std::size_t key_end = (**found).whole.end;
        auto value = value_after(text, key_end, group_matched(keys, **found, "auth"));
        if (!value) {
            return std::unexpected(value.error());
        }
        if (!*value) {
            start = key_end;
            continue;
        }
        const bool member = (*value)->member;
        Value last = **value;
        for (;;) {
            const std::string_view within = std::string_view(text).substr(0, last.end);
            auto inner = find_to_end(trailing_key(), within, last.begin);
            if (!inner) {
                return std::unexpected(inner.error());
            }
            if (!*inner) {
                break;
            }
            const regex::Match& match = **inner;
            const std::size_t inner_key_end = match.groups[0]->end;
            auto next =
                value_after(text, inner_key_end, group_matched(trailing_key(), match, "auth"));
            if (!next) {
                return std::unexpected(next.error());
            }
            if (!*next || (*next)->end <= last.end) {
                break;
            }
            last = **next;
        }
        const bool add_quote = member && !last.closed && last.end < text.size();
        splice.replace(key_end, last.end,
                       !member     ? field_marker
                       : add_quote ? closed_member_marker
                                   : member_marker);
        start = last.end;
    }
    return std::move(splice).finish();
}

// A URL from its scheme to the first white space, quote or angle bracket, when that stretch holds
// one of the markers. A stretch without a marker is passed over whole: a later scheme inside it
// sees less of it and holds no marker either.
Result<std::string> replace_sensitive_urls(std::string input) {
    const Regex& urls = sensitive_url_regex();
    Splice splice(std::move(input));
    const std::string& text = splice.text();
    std::size_t start = 0;
    while (start < text.size()) {
        auto found = urls.find(text, start);
        if (!found) {
            return std::unexpected(found.error());
        }
        if (!*found) {
            break;
        }
        const regex::Span url = (**found).whole;
        const regex::Span scheme = *(**found).groups[0];
        auto marker = url_marker().find(std::string_view(text).substr(0, url.end), scheme.end);
        if (!marker) {
            return std::unexpected(marker.error());
        }
        if (*marker) {
            splice.replace(url.begin, url.end, "[REDACTED_URL]");
        }
        start = url.end > url.begin ? url.end : url.end + 1;
    }
    return std::move(splice).finish();
}

Result<std::string> replace_all(const Regex& pattern, std::string text,
                                std::string_view replacement) {
    auto replaced = pattern.replace_all(text, replacement);
    if (!replaced) {
        return std::unexpected(replaced.error());
    }
    return std::move(*replaced);
}

}  // namespace

const Regex& sensitive_url_regex() {
    static const Regex& pattern =
        compiled(R"((?i)(?P<scheme>https?://)[^\s"'<>]*+)", "sensitive url regex");
    return pattern;
}

const Regex& credential_url_regex() {
    static const Regex& pattern = compiled(
        R"((?i)(?P<scheme>https?://)[^/\s"'<>:@]++:[^@\s"'<>/]++@)", "credential url regex");
    return pattern;
}

const Regex& secret_field_regex() {
    static const Regex& pattern = compiled(key_pattern(ZILVO_SECRET_KEYS), "secret field regex");
    return pattern;
}

const Regex& device_identifier_regex() {
    static const Regex& pattern =
        compiled(key_pattern(ZILVO_DEVICE_KEYS), "device identifier regex");
    return pattern;
}

const Regex& uuid_regex() {
    static const Regex& pattern = compiled(
        R"(\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b)",
        "uuid regex");
    return pattern;
}

std::string LogsStore::redact_text(std::string_view text) {
    // A pass that cannot finish leaves no part of the text: redacting only what came before the
    // failure would need the failed pass's matches, and any later text may hold a secret.
    // Ill-formed bytes match no pattern, so a secret right after one would stand; as text
    // elsewhere in the program, each becomes U+FFFD first.
    auto out = replace_sensitive_urls(
        zilvo::text::is_valid_utf8(text) ? std::string(text) : zilvo::text::from_utf8_lossy(text));
    if (out) {
        out = replace_all(credential_url_regex(), std::move(*out), "${scheme}[REDACTED]@");
    }
    if (out) {
        out = replace_fields(secret_field_regex(), std::move(*out), "[REDACTED]");
    }
    if (out) {
        out = replace_fields(device_identifier_regex(), std::move(*out), "[REDACTED_DEVICE]");
    }
    if (out) {
        out = replace_all(uuid_regex(), std::move(*out), "[REDACTED_UUID]");
    }
    return out ? std::move(*out) : std::string(kFailed);
}

#undef ZILVO_SECRET_KEYS
#undef ZILVO_DEVICE_KEYS

}  // namespace zilvo::logs_store
