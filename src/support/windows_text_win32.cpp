/*
 * Converts text between UTF-8 and UTF-16 and fetches system error messages as UTF-8. The way to
 * UTF-16 is left to the system, while the way back is decoded by hand, so that one loop can either
 * replace an unpaired surrogate or reject the whole text. Error messages take the replacing route
 * and therefore always yield a string.
 */
#ifdef _WIN32

#include <windows.h>

#include "support/windows_text.hpp"

namespace zilvo::windows_text {
namespace {

// Expects a code point up to 0x10FFFF, the most a surrogate pair can encode, and does not check
// it. U+20AC takes the three-byte branch and becomes E2 82 AC.
void put_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Decodes UTF-16; an unpaired surrogate gives U+FFFD, or stops the decoding when `strict`.
std::optional<std::string> decode(std::wstring_view text, bool strict) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            // The extra step of `i` then skips the low half.
            put_utf8(out, 0x10000 + ((unit - 0xD800) << 10) +
                              (static_cast<char32_t>(text[i + 1]) - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            // Reached by a lone low surrogate, and by a high one at the end of the text or without
            // a low one after it.
            if (strict) {
                return std::nullopt;
            }
            put_utf8(out, 0xFFFD);
        } else {
            put_utf8(out, unit);
        }
    }
    return out;
}

}  // namespace

std::wstring to_utf16(std::string_view text) {
    // MultiByteToWideChar treats a length of zero as an error, so empty text never reaches it.
    if (text.empty()) {
        return {};
    }
    // The first call only measures; the second fills a string of exactly that size.
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

std::string to_utf8_lossy(std::wstring_view text) {
    // The dereference is valid because decode returns none only when `strict` is set.
    return *decode(text, false);
}

std::optional<std::string> to_utf8(std::wstring_view text) {
    return decode(text, true);
}

std::string error_text(unsigned long code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system stores a pointer to its own buffer through this argument,
    // hence the cast and the LocalFree. IGNORE_INSERTS leaves placeholders such as %1 as they are,
    // since no arguments are passed.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = length != 0 ? std::wstring(buffer, length) : std::wstring();
    if (buffer != nullptr) {
        LocalFree(buffer);
    }
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
        text.pop_back();
    }
    // If no message is found for code 99999, the result is "Windows error 99999".
    return text.empty() ? "Windows error " + std::to_string(code) : to_utf8_lossy(text);
}

}  // namespace zilvo::windows_text

#endif  // _WIN32
