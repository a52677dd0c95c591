// The installer file on Windows. The folder gets a protected access list that grants this
// token's owner alone (for an elevated process the Administrators group, so an unelevated
// program of the same user cannot touch it). The file is written through a handle that shares
// reading only, then held through a read-only handle that also shares reading only: a program
// cannot be started from a file someone holds open for writing, so the writing handle has to
// go first, and whatever might change the file in that moment shows when it is read back
// through the held handle, which from then on refuses every writer, rename and delete.

#ifdef _WIN32

#include <windows.h>
// After windows.h.
#include <sddl.h>

#include <memory>
#include <utility>
#include <vector>

#include "support/windows_text.hpp"
#include "update/installer_file.hpp"

namespace zilvo::installer_file {

namespace {

const NativeHandle kClosed = reinterpret_cast<NativeHandle>(INVALID_HANDLE_VALUE);

HANDLE handle_of(NativeHandle handle) {
    return reinterpret_cast<HANDLE>(handle);
}

std::unexpected<std::string> last_error() {
    return std::unexpected(windows_text::error_text(GetLastError()));
}

// "D:P(A;OICI;FA;;;<owner>)": full access for the token's owner, nothing inherited.
std::expected<std::wstring, std::string> owner_only_sddl() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return last_error();
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenOwner, nullptr, 0, &size);
    std::vector<std::byte> buffer(size);
    const bool got =
        size != 0 && GetTokenInformation(token, TokenOwner, buffer.data(), size, &size);
    const DWORD error = GetLastError();
    CloseHandle(token);
    if (!got) {
        return std::unexpected(windows_text::error_text(error));
    }
    wchar_t* sid = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner, &sid)) {
        return last_error();
    }
    std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
    LocalFree(sid);
    return sddl;
}

bool same_file(HANDLE a, HANDLE b) {
    BY_HANDLE_FILE_INFORMATION x{};
    BY_HANDLE_FILE_INFORMATION y{};
    return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
           x.dwVolumeSerialNumber == y.dwVolumeSerialNumber &&
           x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow &&
           (y.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

}  // namespace

std::expected<void, std::string> create_private_folder(const std::filesystem::path& folder) {
    const auto sddl = owner_only_sddl();
    if (!sddl) {
        return std::unexpected(sddl.error());
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl->c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        return last_error();
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    const bool created = CreateDirectoryW(folder.c_str(), &attributes);
    const DWORD error = GetLastError();
    LocalFree(descriptor);
    if (!created) {
        return std::unexpected(windows_text::error_text(error));
    }
    return {};
}

std::expected<InstallerFile, std::string> InstallerFile::create(const std::filesystem::path& path,
                                                                std::string_view bytes) {
    // CREATE_NEW fails on any existing name, a link included, so nothing is followed.
    HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (writer == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    InstallerFile file(path, reinterpret_cast<NativeHandle>(writer));
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(writer, bytes.data(), chunk, &written, nullptr) || written == 0) {
            return last_error();
        }
        bytes.remove_prefix(written);
    }
    if (!FlushFileBuffers(writer)) {
        return last_error();
    }
    file.close();
    HANDLE reader = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (reader == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    file.handle_ = reinterpret_cast<NativeHandle>(reader);
    return file;
}

InstallerFile::InstallerFile(InstallerFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, kClosed)) {}

InstallerFile& InstallerFile::operator=(InstallerFile&& other) noexcept {
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        handle_ = std::exchange(other.handle_, kClosed);
    }
    return *this;
}

InstallerFile::~InstallerFile() {
    close();
}

bool InstallerFile::is_open() const {
    return handle_ != kClosed;
}

void InstallerFile::close() {
    if (is_open()) {
        CloseHandle(handle_of(handle_));
        handle_ = kClosed;
    }
}

std::expected<std::string, std::string> InstallerFile::read_back() const {
    if (!is_open()) {
        return std::unexpected(windows_text::error_text(ERROR_INVALID_HANDLE));
    }
    std::string bytes;
    char buffer[64 * 1024];
    for (;;) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(bytes.size() & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(bytes.size()) >> 32);
        DWORD got = 0;
        if (!ReadFile(handle_of(handle_), buffer, sizeof buffer, &got, &at)) {
            if (GetLastError() == ERROR_HANDLE_EOF) {
                return bytes;
            }
            return last_error();
        }
        if (got == 0) {
            return bytes;
        }
        bytes.append(buffer, got);
    }
}

bool InstallerFile::still_at_path() const {
    if (!is_open()) {
        return false;
    }
    HANDLE named = CreateFileW(path_.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (named == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool same = same_file(handle_of(handle_), named);
    CloseHandle(named);
    return same;
}

void remove_quietly(const std::filesystem::path& file, const std::filesystem::path& folder) {
    DeleteFileW(file.c_str());
    RemoveDirectoryW(folder.c_str());
}

}  // namespace zilvo::installer_file

#endif
