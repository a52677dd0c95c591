/*
 * Converts through UTF-16 on Windows; elsewhere both directions copy the bytes unchanged.
 */
#include "support/path_text.hpp"

#ifdef _WIN32
#include "support/windows_text.hpp"
#endif

namespace zilvo::path_text {

std::filesystem::path from_utf8(std::string_view text) {
#ifdef _WIN32
    return std::filesystem::path(windows_text::to_utf16(text));
#else
    return std::filesystem::path(text);
#endif
}

std::string to_utf8(const std::filesystem::path& path) {
#ifdef _WIN32
    return windows_text::to_utf8_lossy(path.native());
#else
    // Nothing is validated here, so a file name that is not UTF-8 comes out as ill-formed text.
    return path.native();
#endif
}

}  // namespace zilvo::path_text
