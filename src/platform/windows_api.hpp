#pragma once

// Small pieces of the Win32 API that the Windows-only code shares: text between UTF-8 and the
// system's UTF-16, the system's own error texts, the environment as the user sees it, and
// whole-file writes. Declared on every platform, defined only in the Windows build.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zilvo::platform::windows_api {

// UTF-8 to UTF-16; ill-formed bytes become U+FFFD.
std::wstring to_utf16(std::string_view text);
// UTF-16 to UTF-8, every unpaired surrogate becoming U+FFFD (paths and names may hold them).
std::string to_utf8_lossy(std::wstring_view text);
// UTF-16 to UTF-8; none when the text holds an unpaired surrogate.
std::optional<std::string> to_utf8(std::wstring_view text);

// The system's message for an error code, without the final line break; never empty.
std::string error_text(unsigned long code);
// An error code whose message() is error_text.
std::error_code system_error(unsigned long code);
// system_error of GetLastError().
std::error_code last_error();

// An environment variable read as UTF-16 (so not through the ANSI code page); none when unset.
std::optional<std::wstring> environment_value(std::string_view name);

// Creates or truncates `path` with default sharing and security, writes every byte and, with
// `flush`, flushes data and metadata to the disk. The first failure, with the system's text.
std::error_code write_whole_file(const std::filesystem::path& path, std::string_view bytes,
                                 bool flush);

// Moves `from` over `to`, replacing it, through to the disk before it returns.
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace zilvo::platform::windows_api
