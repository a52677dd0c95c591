#pragma once

// Small pieces of the Win32 API that the Windows-only code shares: text between UTF-8 and the
// system's UTF-16, the system's own error texts, the environment as the user sees it, and
// whole-file writes. Declared on every platform, defined only in the Windows build.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "support/windows_text.hpp"

namespace zilvo::platform::windows_api {

// Text and error texts, shared with the rest of the Windows-only code.
using windows_text::error_text;
using windows_text::to_utf16;
using windows_text::to_utf8;
using windows_text::to_utf8_lossy;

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

// The regular file a path named when it was opened, held without keeping anyone from reading,
// writing, renaming or deleting it. A link (any reparse point) at the path is refused, not
// followed, and so is a folder. While it is held, its volume and file index cannot pass to
// another file.
class HeldFile {
  public:
    // Invalid when there is no regular file at `path`.
    explicit HeldFile(const std::filesystem::path& path);
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    ~HeldFile();

    bool valid() const { return handle_ != nullptr; }

    // Deletes what `path` names now if that is this very file: the check and the delete act on
    // one handle, so a file put there in between stays. False when nothing was deleted.
    bool delete_if_still_at(const std::filesystem::path& path) const;

  private:
    void* handle_ = nullptr;
    std::uint32_t volume_ = 0;
    std::uint64_t index_ = 0;
};

}  // namespace zilvo::platform::windows_api
