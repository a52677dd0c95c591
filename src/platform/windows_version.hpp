#pragma once

// The Windows version text sent with device requests: the registry tool's CurrentVersion key read
// once per process and turned into "Windows 11 23H2", "Windows 10" or "Windows".

#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace zilvo::device_identity_service {

// The registry tool's output for the CurrentVersion key, or why it could not be run. On Windows
// it runs `reg query "HKLM\...\CurrentVersion" /reg:64`; elsewhere there is no registry and it
// fails, so the text falls back to "Windows".
using VersionQuery = std::function<std::expected<std::string, std::string>()>;
std::expected<std::string, std::string> query_windows_version();

// "Windows 11 23H2", "Windows 10", "Windows" ... from the tool's output (raw bytes).
std::string windows_version_text(std::string_view reg_output);
// The tool's answer, or "Windows" when it could not be started.
std::string detect_os_version(const VersionQuery& query);

// Computed on first use, then kept for the life of the cache (the process's one cache lives for
// the whole process, so the tool runs at most once).
class OsVersionCache {
  public:
    const std::string& get(const VersionQuery& query);

  private:
    std::once_flag once_;
    std::string text_;
};

}  // namespace zilvo::device_identity_service
