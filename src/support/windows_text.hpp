#pragma once

// Text between UTF-8 and Windows' UTF-16, and the system's own error texts. Declared on every
// platform, defined only in the Windows build.

#include <optional>
#include <string>
#include <string_view>

namespace zilvo::windows_text {

// UTF-8 to UTF-16; ill-formed bytes become U+FFFD.
std::wstring to_utf16(std::string_view text);
// UTF-16 to UTF-8, every unpaired surrogate becoming U+FFFD (paths and names may hold them).
std::string to_utf8_lossy(std::wstring_view text);
// UTF-16 to UTF-8; none when the text holds an unpaired surrogate.
std::optional<std::string> to_utf8(std::wstring_view text);

// The system's message for an error code, without the final line break; never empty.
std::string error_text(unsigned long code);

}  // namespace zilvo::windows_text
