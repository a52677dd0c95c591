#pragma once

// Paths to and from the UTF-8 text the rest of the program speaks. On Windows a narrow string
// handed to std::filesystem::path is read in the C library's code page (byte by byte under
// mingw), and path::string() fails on a character outside it, so text and paths meet only here.

#include <filesystem>
#include <string>
#include <string_view>

namespace zilvo::path_text {

// The path that UTF-8 `text` names; ill-formed bytes become U+FFFD on Windows.
std::filesystem::path from_utf8(std::string_view text);
// The UTF-8 text of `path`; on Windows an unpaired surrogate becomes U+FFFD.
std::string to_utf8(const std::filesystem::path& path);

}  // namespace zilvo::path_text
