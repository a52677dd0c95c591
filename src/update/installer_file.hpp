#pragma once

// The downloaded installer on disk, held from its writing to its start.
//
// The installer is verified in memory, written to the user's temporary folder and then started
// elevated, so nothing may replace it on the way: its folder is created for this user only, the
// file is created as a new file (an existing file or link at the name fails), and it stays open
// until the start, on Windows without write or delete sharing, so no one can change, rename or
// delete it. `read_back` reads it again through that handle, and `still_at_path` proves the
// path still names it, just before it is started.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zilvo::installer_file {

// A file descriptor on POSIX, a HANDLE on Windows.
using NativeHandle = std::intptr_t;

// Creates exactly `folder` (its parent must exist), accessible to this user only. An existing
// folder, file or link of that name is a failure. Fails with the operating system's text.
std::expected<void, std::string> create_private_folder(const std::filesystem::path& folder);

class InstallerFile {
  public:
    // Creates `path` as a new file, writes all bytes, flushes them to disk and keeps the file
    // open for reading. Fails with the operating system's text; a partly written file stays
    // for the caller to remove.
    static std::expected<InstallerFile, std::string> create(const std::filesystem::path& path,
                                                            std::string_view bytes);

    InstallerFile(InstallerFile&& other) noexcept;
    InstallerFile& operator=(InstallerFile&& other) noexcept;
    InstallerFile(const InstallerFile&) = delete;
    InstallerFile& operator=(const InstallerFile&) = delete;
    ~InstallerFile();

    const std::filesystem::path& path() const { return path_; }
    NativeHandle native_handle() const { return handle_; }
    bool is_open() const;

    // Every byte of the held file, read through the handle from its start.
    std::expected<std::string, std::string> read_back() const;
    // The path still leads to the held file itself: no link, no other file in its place.
    bool still_at_path() const;

    void close();

  private:
    InstallerFile(std::filesystem::path path, NativeHandle handle)
        : path_(std::move(path)), handle_(handle) {}

    std::filesystem::path path_;
    NativeHandle handle_;
};

// Removes the file, then the folder when it is empty; every failure is ignored.
void remove_quietly(const std::filesystem::path& file, const std::filesystem::path& folder);

}  // namespace zilvo::installer_file
