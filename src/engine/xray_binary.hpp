#pragma once

// Locating the packaged proxy core and proving it is the one this program was built with.
//
// The core and (on Windows) its tunnel driver are hashed through a descriptor opened once, and the
// core is later started from that same open file, so that a file swapped in after the check never
// runs: on Linux the child execs the verified descriptor itself; on Windows the file stays open
// without write or delete sharing until the process has started. A file once found good is hashed
// again only when the opened file is another one or has changed. The expected digests are built
// into the program; nothing at run time replaces them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"

namespace zilvo::xray_process {

// The core module's one error kind: "xray process error: " and the message.
struct XrayProcessError {
    std::string message;
    // Set when the caller's token fired during a wait; the message then says which one.
    bool cancelled = false;

    std::string display() const { return "xray process error: " + message; }
};

// The largest packaged file that is hashed at all (64 MiB).
inline constexpr std::uint64_t kPackagedFileCap = 64ull * 1024 * 1024;

// An open, verified packaged file. Moving it keeps the file open; dropping it closes it.
class VerifiedFile {
  public:
    VerifiedFile() = default;
    VerifiedFile(std::filesystem::path path, process::NativeHandle handle);
    VerifiedFile(VerifiedFile&& other) noexcept;
    VerifiedFile& operator=(VerifiedFile&& other) noexcept;
    VerifiedFile(const VerifiedFile&) = delete;
    VerifiedFile& operator=(const VerifiedFile&) = delete;
    ~VerifiedFile();

    const std::filesystem::path& path() const { return path_; }
    process::NativeHandle handle() const { return handle_; }

  private:
    void close();
    std::filesystem::path path_;
    process::NativeHandle handle_ = -1;
};

// The verified core, and on Windows the driver beside it, held open until the core has started.
struct VerifiedCore {
    VerifiedFile executable;
    VerifiedFile driver;  // Windows only; empty elsewhere

    const std::filesystem::path& path() const { return executable.path(); }
    // The options a start of this core needs on top of `options` (Linux: exec the verified
    // descriptor).
    void apply_to(process::Options& options) const;
};

// Opens `file`, checks that it is a regular file of at most the cap and that its SHA-256 in
// lowercase hexadecimal is exactly `expected_digest`; the open file, or
// "packaged component integrity check failed: " and the file's name. A file this process has
// already found good is not read again while the opened file is still that one, unchanged (same
// file, size and times, and not changed within a second of the check); anything else is hashed.
std::expected<VerifiedFile, std::string> verify_packaged_file(const std::filesystem::path& file,
                                                              std::string_view expected_digest);

// How many files verify_packaged_file has hashed in this process.
std::uint64_t packaged_files_hashed();

// The candidate places of the core, in the order they are tried (built afresh at each call).
std::vector<std::filesystem::path> core_candidates();

// Finds the first candidate that is an existing regular file and verifies it (and the driver
// beside it on Windows) against the built-in digests; "packaged Xray binary not found", the
// integrity message, or "cannot resolve wintun directory".
std::expected<VerifiedCore, XrayProcessError> resolve_binary();

// The file names of the packaged components on this platform ("xray", or "xray.exe" and
// "wintun.dll").
std::string_view core_file_name();
std::string_view driver_file_name();

}  // namespace zilvo::xray_process
