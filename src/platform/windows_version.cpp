/*
 * Runs the registry tool, picks two values out of its printed text and builds the Windows version
 * text from them. Only a failed start reaches detect_os_version as an error; after a non-zero exit
 * the output is still parsed, and output without the values gives plain "Windows". The cache
 * stores whatever came out, a fallback included.
 */
#include "platform/windows_version.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include "support/digits.hpp"
#include "support/text.hpp"

#if defined(_WIN32)
#include "platform/program_runner.hpp"
#endif

namespace zilvo::device_identity_service {
namespace {

// The whole text before the separator must equal the name, so a search for "CurrentBuild" does not
// stop at a "CurrentBuildNumber" line.
std::optional<std::string_view> reg_value(std::string_view output, std::string_view name) {
    constexpr std::string_view kSeparator = "    REG_SZ    ";
    while (!output.empty()) {
        const std::size_t end = output.find('\n');
        std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
        line = text::trim(line);
        const std::size_t at = line.find(kSeparator);
        if (at != std::string_view::npos && line.substr(0, at) == name) {
            return text::trim(line.substr(at + kSeparator.size()));
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> read_build(std::string_view value) {
    if (auto number = digits::parse_decimal(value, UINT32_MAX)) {
        return static_cast<std::uint32_t>(*number);
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::string, std::string> query_windows_version() {
#if defined(_WIN32)
    // "/reg:64" selects the 64-bit registry view, also when the calling process is 32-bit.
    const std::vector<std::string> args = {
        "query", "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "/reg:64"};
    auto run = platform::system_program_runner()->run_and_capture("reg", args);
    if (!run) {
        return std::unexpected(run.error());
    }
    return std::move(run->standard_output);
#else
    return std::unexpected(std::string("no registry on this system"));
#endif
}

std::string windows_version_text(std::string_view reg_output) {
    const std::string output = text::from_utf8_lossy(reg_output);
    std::string name = "Windows";
    // The build number alone picks the name: 22631 gives "Windows 11", 19045 "Windows 10", while
    // 9600 or an unreadable number leaves "Windows".
    if (auto build_text = reg_value(output, "CurrentBuild"); build_text && !build_text->empty()) {
        if (auto build = read_build(*build_text)) {
            if (*build >= 22000) {
                name = "Windows 11";
            } else if (*build >= 10240) {
                name = "Windows 10";
            }
        }
    }
    // Appended whatever the build gave, so "23H2" without a usable build becomes "Windows 23H2".
    if (auto display = reg_value(output, "DisplayVersion"); display && !display->empty()) {
        return name + " " + std::string(*display);
    }
    return name;
}

std::string detect_os_version(const VersionQuery& query) {
    auto output = query();
    if (!output) {
        return "Windows";
    }
    return windows_version_text(*output);
}

const std::string& OsVersionCache::get(const VersionQuery& query) {
    // Threads arriving during the first call wait for it, and later calls ignore their `query`. If
    // the query throws, the flag stays unset and the next call tries again.
    std::call_once(once_, [&] { text_ = detect_os_version(query); });
    return text_;
}

}  // namespace zilvo::device_identity_service
