#pragma once

// Unicode text operations on UTF-8 strings: case mapping, white-space trimming, lossy decoding,
// character counting and cutting, percent-decoding and the form-urlencoded format.
//
// Every operation that takes "text" expects valid UTF-8; ill-formed input is first made valid by
// `from_utf8_lossy`, so no operation produces ill-formed output.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zilvo::text {

// Full Unicode case mapping, language-independent: one character may become several
// ("ß" upper-cases to "SS", "İ" lower-cases to "i̇"); a final sigma lower-cases to "ς".
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
// The first character upper-cased by the full mapping, the rest unchanged.
std::string upper_first(std::string_view text);
// ASCII-only case mapping: bytes outside A-Z / a-z are left alone.
std::string ascii_lower(std::string_view text);

// Characters with the Unicode White_Space property.
bool is_white_space(char32_t c);
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Bytes to text: each maximal ill-formed subsequence becomes one U+FFFD, as the UTF-8 decoder
// of the Encoding standard does. A byte-order mark is kept.
bool is_valid_utf8(std::string_view bytes);
std::string from_utf8_lossy(std::string_view bytes);

// Counting and cutting by Unicode characters (code points), never inside a character.
std::size_t char_count(std::string_view text);
std::string_view first_chars(std::string_view text, std::size_t count);
std::string_view last_chars(std::string_view text, std::size_t count);

// Percent-decoding: "%" and two hexadecimal digits become that byte; any other "%" stays as it
// is. The result is bytes (it may be ill-formed UTF-8).
std::string percent_decode(std::string_view input);

// application/x-www-form-urlencoded. Encoding keeps ASCII letters, digits and "*-._", turns a
// space into "+" and percent-encodes every other byte (upper-case hexadecimal).
using Pair = std::pair<std::string, std::string>;
std::string form_encode(std::string_view text);
std::string form_encode_pairs(const std::vector<Pair>& pairs);
// Decodes one name or value: "+" becomes a space, escapes are decoded, then bytes to text.
std::string form_decode(std::string_view input);
// Splits at "&", name and value at the first "="; empty pieces are skipped, a piece without "="
// has an empty value. Order and repeated names are kept.
std::vector<Pair> form_decode_pairs(std::string_view input);

}  // namespace zilvo::text
