#pragma once

// The secret store: the sign-in credential, the device key and the device credential, each one
// file "<entry>.dpapi" in the data folder (APPDATA only) holding the protected value. Also the two
// writers of private files that the rest of the program uses.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zilvo::secure_storage {

struct SecureStorageError {
    enum class Kind { DirectoryUnavailable, Io, Crypto };
    Kind kind;
    std::string detail;  // the I/O error's text or the crypto text

    static SecureStorageError directory_unavailable() { return {Kind::DirectoryUnavailable, {}}; }
    static SecureStorageError io(const std::error_code& error) {
        return {Kind::Io, error.message()};
    }
    static SecureStorageError crypto(std::string text) { return {Kind::Crypto, std::move(text)}; }

    std::string message() const;
};

inline constexpr std::string_view kSessionEntry = "desktop-session";
inline constexpr std::string_view kDeviceKeyEntry = "device-key-v1";
inline constexpr std::string_view kDeviceCredentialEntry = "device-credential";
inline constexpr std::string_view kProfileTokenEntry = "profile-token";

std::optional<std::filesystem::path> secret_path(std::string_view entry);
// An empty value deletes the entry.
std::expected<void, SecureStorageError> save_secret(std::string_view entry, std::string_view value);
// None when the entry has no file.
std::expected<std::optional<std::string>, SecureStorageError> get_secret(std::string_view entry);
std::expected<void, SecureStorageError> delete_secret(std::string_view entry);

// Create or truncate, write everything, flush to disk. On POSIX systems owner-only permissions
// and a symbolic link at the last component is refused; on Windows the file takes the folder's
// permissions. Errors carry the operating system's text.
std::error_code write_private_file(const std::filesystem::path& path, std::string_view bytes);
// Through a temporary sibling "<stem>.tmp-<16 hex>" and a rename; on failure the target is
// untouched and the temporary removed. A folder at the target is set aside, and the rename made
// once more.
std::error_code write_private_file_atomic(const std::filesystem::path& path,
                                          std::string_view bytes);
// A folder found at a name the client replaces (nothing of the client's own, and no rename or
// unlink can replace it) is moved aside to a fresh name beside it, said once on standard error,
// so that the replace can go on. False when no folder is there or it cannot be moved.
bool set_aside_folder_in_the_way(const std::filesystem::path& path);
// The temporary sibling for a given random number (exposed for tests).
std::filesystem::path temporary_sibling(const std::filesystem::path& path, std::uint64_t random);
// The atomic write through the temporary sibling of a given random number (exposed for tests).
// The temporary is a new file of its own: anything already at its name fails the write with
// EEXIST and is left as it is.
std::error_code write_private_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                          std::uint64_t random);

struct SecureStorage {
    static std::expected<void, SecureStorageError> save_session_credential(std::string_view value);
    static std::expected<std::optional<std::string>, SecureStorageError> get_session_credential();
    static std::expected<void, SecureStorageError> delete_session_credential();

    static std::expected<void, SecureStorageError> save_device_private_key(std::string_view key);
    static std::expected<std::optional<std::string>, SecureStorageError> get_device_private_key();

    // Trimmed of Unicode white space before it is stored.
    static std::expected<void, SecureStorageError> save_device_credential(std::string_view value);
    static std::expected<std::optional<std::string>, SecureStorageError> get_device_credential();
    static std::expected<void, SecureStorageError> delete_device_credential();

    static std::expected<void, SecureStorageError> delete_profile_token();
};

}  // namespace zilvo::secure_storage
