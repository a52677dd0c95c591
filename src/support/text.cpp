/*
 * Holds the text operations behind Unicode and form handling, using ICU for case mapping, code
 * point steps and the white-space property, and plain byte loops for the rest. Case mapping and
 * form decoding pass ill-formed bytes through the lossy decoder; trimming stops at them instead.
 * Form parsing is layered: a query is split into raw pieces first, then each name or value has its
 * plus signs replaced, its escapes decoded and its bytes turned into text. There is no shared
 * mutable state, and functions that return a view point into the caller's buffer.
 */
#include "support/text.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "support/digits.hpp"

namespace zilvo::text {
namespace {

bool is_ascii(std::string_view s) {
    for (unsigned char c : s) {
        if (c >= 0x80) {
            return false;
        }
    }
    return true;
}

enum class Case { Lower, Upper };

// Pure ASCII text is mapped byte by byte in a copy; other text goes through ICU, where the result
// may be longer or shorter than the input, so the output is a growing string and not an edit in
// place.
std::string map_case(std::string_view text, Case which) {
    if (is_ascii(text)) {
        std::string out(text);
        for (char& c : out) {
            if (which == Case::Lower && c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            } else if (which == Case::Upper && c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
            }
        }
        return out;
    }
    // Declared outside the branch because `text` may be pointed at it below; it has to live until
    // ICU has read the piece.
    std::string valid;
    if (!is_valid_utf8(text)) {
        valid = from_utf8_lossy(text);
        text = valid;
    }
    std::string out;
    out.reserve(text.size());
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    const icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
    // "" selects the root locale: no Turkish or Lithuanian special rules.
    if (which == Case::Lower) {
        icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, status);
    } else {
        icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, status);
    }
    if (U_FAILURE(status)) {
        // Only an allocation failure can get here; the text unchanged is the least surprise.
        return std::string(text);
    }
    return out;
}

// Decodes the code point at `i` (advancing it); a negative value for an ill-formed sequence.
UChar32 next_code_point(std::string_view s, std::size_t& i) {
    UChar32 c = 0;
    int32_t pos = static_cast<int32_t>(i);
    // U8_NEXT moves the position past at least one byte even when the sequence is ill-formed, so
    // loops built on this advance. It reads the byte at `i` without checking, so `i` must be below
    // the size.
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
    i = static_cast<std::size_t>(pos);
    return c;
}

// Mirror of the function above: reads the code point that ends just before `end` and moves `end`
// to its first byte. `end` must be above 0.
UChar32 previous_code_point(std::string_view s, std::size_t& end) {
    UChar32 c = 0;
    int32_t pos = static_cast<int32_t>(end);
    U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, pos, c);
    end = static_cast<std::size_t>(pos);
    return c;
}

bool is_continuation(unsigned char c) {
    // Continuation bytes have the form 10xxxxxx, so the top two bits alone tell them from ASCII
    // and lead bytes.
    return (c & 0xC0) == 0x80;
}

bool is_form_safe(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
           c == '-' || c == '.' || c == '_';
}

constexpr std::string_view replacement = "\xEF\xBF\xBD";

}  // namespace

std::string to_lower(std::string_view text) {
    return map_case(text, Case::Lower);
}

std::string to_upper(std::string_view text) {
    return map_case(text, Case::Upper);
}

// Cuts after the first code point and maps just that prefix: for "ßa" the decoder sets `end` to 2,
// "ß" becomes "SS", and the result is "SSa".
std::string upper_first(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    std::size_t end = 0;
    next_code_point(text, end);
    return to_upper(text.substr(0, end)) + std::string(text.substr(end));
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

bool is_white_space(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

std::string_view trim_start(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // A separate position, so that `i` still points at the character when it turns out not to
        // be white space. An ill-formed sequence counts as text and ends the trimming.
        std::size_t next = i;
        const UChar32 c = next_code_point(text, next);
        if (c < 0 || !is_white_space(static_cast<char32_t>(c))) {
            break;
        }
        i = next;
    }
    return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t previous = end;
        const UChar32 c = previous_code_point(text, previous);
        if (c < 0 || !is_white_space(static_cast<char32_t>(c))) {
            break;
        }
        end = previous;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
    return trim_end(trim_start(text));
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // ASCII bytes skip the decoder, which matters for speed only; the answer is the same.
        // Empty input is valid.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        if (next_code_point(bytes, i) < 0) {
            return false;
        }
    }
    return true;
}

// Runs as a small state machine: `needed` is the number of continuation bytes the current lead
// byte calls for, `seen` how many have come, `start` where the sequence began. For the bytes E2 82
// 41, `needed` is 2 and `seen` reaches 1; 41 is out of range, so one U+FFFD is written and 41 is
// read again as "A".
std::string from_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // The decoder of the Encoding standard: the bounds of the next continuation byte narrow after
    // E0, ED, F0 and F4, so overlong forms, surrogates and values above U+10FFFF fail at the
    // first byte that cannot belong, and that byte is read again as a possible start.
    std::size_t needed = 0;
    std::size_t seen = 0;
    std::size_t start = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (needed == 0) {
            if (b < 0x80) {
                out.push_back(static_cast<char>(b));
            } else if (b >= 0xC2 && b <= 0xDF) {
                needed = 1;
            } else if (b >= 0xE0 && b <= 0xEF) {
                lower = b == 0xE0 ? 0xA0 : 0x80;
                upper = b == 0xED ? 0x9F : 0xBF;
                needed = 2;
            } else if (b >= 0xF0 && b <= 0xF4) {
                lower = b == 0xF0 ? 0x90 : 0x80;
                upper = b == 0xF4 ? 0x8F : 0xBF;
                needed = 3;
            } else {
                // Stray continuation bytes, C0, C1 and F5 to FF cannot begin a sequence. Each
                // gives its own replacement, and `needed` stays 0 so the next byte is read as a
                // start.
                out.append(replacement);
            }
            start = i;
            seen = 0;
            ++i;
            continue;
        }
        if (b < lower || b > upper) {
            needed = 0;
            lower = 0x80;
            upper = 0xBF;
            out.append(replacement);
            continue;  // the byte is looked at again as the start of a sequence
        }
        // The narrowed bounds hold for the first continuation byte only; later ones take the full
        // range again.
        lower = 0x80;
        upper = 0xBF;
        ++seen;
        ++i;
        if (seen == needed) {
            out.append(bytes.substr(start, i - start));
            needed = 0;
        }
    }
    // The input ended inside a sequence; the unfinished bytes count as one ill-formed stretch.
    if (needed != 0) {
        out.append(replacement);
    }
    return out;
}

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text) {
        if (!is_continuation(c)) {
            ++count;
        }
    }
    return count;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_continuation(static_cast<unsigned char>(text[i]))) {
            // The count is tested at the start of the next character, not at the end of the last
            // one, so the continuation bytes of the last character taken are included. A count
            // beyond the length returns the whole text.
            if (count == 0) {
                break;
            }
            --count;
        }
        ++i;
    }
    return text.substr(0, i);
}

std::string_view last_chars(std::string_view text, std::size_t count) {
    std::size_t i = text.size();
    while (i > 0 && count > 0) {
        --i;
        // Walking backwards, a character is complete at its lead byte. For "aé" with a count of 1,
        // the continuation byte is passed, the lead byte brings the count to 0, and the view
        // starts there.
        if (!is_continuation(static_cast<unsigned char>(text[i]))) {
            --count;
        }
    }
    return text.substr(i);
}

std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        // Both digits must lie inside the input, so a "%" among the last two bytes is copied as it
        // is. Decoded bytes are not looked at again: "%2541" gives "%41".
        if (input[i] == '%' && i + 2 < input.size() && digits::hex_value(input[i + 1]) >= 0 &&
            digits::hex_value(input[i + 2]) >= 0) {
            out.push_back(static_cast<char>(digits::hex_value(input[i + 1]) * 16 +
                                            digits::hex_value(input[i + 2])));
            i += 2;
        } else {
            out.push_back(input[i]);
        }
    }
    return out;
}

std::string form_encode(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (is_form_safe(c)) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0F]);
        }
    }
    return out;
}

std::string form_encode_pairs(const std::vector<Pair>& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        // Testing the output is enough to place separators, since each pair writes at least its
        // "=", even with an empty name and value.
        if (!out.empty()) {
            out.push_back('&');
        }
        out.append(form_encode(name));
        out.push_back('=');
        out.append(form_encode(value));
    }
    return out;
}

std::string form_decode(std::string_view input) {
    // Plus signs must be replaced before the escapes are decoded; the other way round, "%2B" would
    // become "+" and then a space.
    std::string plus_free(input);
    for (char& c : plus_free) {
        if (c == '+') {
            c = ' ';
        }
    }
    return from_utf8_lossy(percent_decode(plus_free));
}

// Splitting comes before decoding, so an escaped "%26" or "%3D" inside a value does not act as a
// separator. "a=1=2" gives the name "a" and the value "1=2".
std::vector<Pair> form_decode_pairs(std::string_view input) {
    std::vector<Pair> pairs;
    while (!input.empty()) {
        const std::size_t amp = input.find('&');
        // Without a "&", `amp` is npos and the piece is all that is left; the next line then
        // empties the input, which ends the loop.
        const std::string_view piece = input.substr(0, amp);
        input = amp == std::string_view::npos ? std::string_view{} : input.substr(amp + 1);
        if (piece.empty()) {
            continue;
        }
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) {
            pairs.emplace_back(form_decode(piece), std::string{});
        } else {
            pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
        }
    }
    return pairs;
}

}  // namespace zilvo::text
