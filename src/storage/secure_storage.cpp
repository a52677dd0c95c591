/*
 * Keeps each secret in its own protected file and supplies the private file writers used by the
 * caches. A save protects the value first and then replaces the file atomically, and a read
 * reverses this through secret_protect. The atomic write fills a temporary sibling and renames it
 * over the target, so readers of the name meet the old content or the new. The SecureStorage
 * methods only bind fixed entry names to these general functions, adding trimming or a UTF-8 check
 * where the value is text.
 */
#include "storage/secure_storage.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "storage/data_dir.hpp"
#include "storage/secret_protect.hpp"
#include "support/crypto.hpp"
#include "support/path_text.hpp"
#include "support/text.hpp"

#ifdef _WIN32
#include "support/windows_api.hpp"
#endif

namespace zilvo::secure_storage {
namespace {

// Metadata that cannot be read counts as no file.
bool file_exists(const std::filesystem::path& path) {
    // symlink_status looks at the name itself, so a link counts as present even when its target is
    // gone.
    std::error_code error;
    auto status = std::filesystem::symlink_status(path, error);
    return !error && std::filesystem::exists(status);
}

// The values are short texts and a key; their protected form is a little longer.
constexpr std::size_t kSecretFileLimit = 64 * 1024;

// Reads an entry that must be text. A missing entry and an error pass through unchanged; a value
// that was unprotected but is not valid UTF-8 becomes a crypto error, so callers never receive
// broken text.
std::expected<std::optional<std::string>, SecureStorageError> get_text(std::string_view entry) {
    auto value = get_secret(entry);
    if (!value || !*value) {
        return value;
    }
    if (!text::is_valid_utf8(**value)) {
        return std::unexpected(SecureStorageError::crypto("invalid utf-8 sequence in secret"));
    }
    return value;
}

}  // namespace

std::string SecureStorageError::message() const {
    switch (kind) {
        case Kind::DirectoryUnavailable:
            return "cannot resolve secure storage directory";
        case Kind::Io:
            return "secure storage IO failed: " + detail;
        case Kind::Crypto:
            return "secure storage crypto failed: " + detail;
    }
    return detail;
}

// The entry name becomes the file name as it stands: "device-credential" gives
// "device-credential.dpapi". None when the data folder cannot be resolved, since no fallback
// folder is tried for secrets.
std::optional<std::filesystem::path> secret_path(std::string_view entry) {
    auto folder = data_dir::without_fallback();
    if (!folder) {
        return std::nullopt;
    }
    return *folder / (std::string(entry) + ".dpapi");
}

std::expected<void, SecureStorageError> save_secret(std::string_view entry,
                                                    std::string_view value) {
    // An empty value is never stored, so a successful save of one leaves no file and a later read
    // yields none.
    if (value.empty()) {
        return delete_secret(entry);
    }
    auto path = secret_path(entry);
    if (!path) {
        return std::unexpected(SecureStorageError::directory_unavailable());
    }
    if (auto error = data_dir::create_private_folders(path->parent_path())) {
        return std::unexpected(SecureStorageError::io(error));
    }
    // Protection comes before the write, so when it fails the earlier secret is still in its file.
    auto blob = secret_protect::protect(value);
    if (!blob) {
        // The text is the same on every platform; outside Windows it stands for a failure of the
        // key file or of libsodium.
        return std::unexpected(SecureStorageError::crypto("CryptProtectData failed"));
    }
    if (auto error = write_private_file_atomic(*path, *blob)) {
        return std::unexpected(SecureStorageError::io(error));
    }
    return {};
}

// Three outcomes to keep apart: a value, none when the file is missing or could not be read, and
// an error when the folder is unresolved or the content cannot be unprotected. A file that fails
// to unprotect is not removed here.
std::expected<std::optional<std::string>, SecureStorageError> get_secret(std::string_view entry) {
    auto path = secret_path(entry);
    if (!path) {
        return std::unexpected(SecureStorageError::directory_unavailable());
    }
    if (!file_exists(*path)) {
        return std::optional<std::string>{};
    }
    // Whatever cannot be read there goes aside, so that the next save can take the name.
    auto blob = data_dir::read_own_file(*path, kSecretFileLimit);
    if (!blob) {
        return std::optional<std::string>{};
    }
    auto clear = secret_protect::unprotect(*blob);
    if (!clear) {
        return std::unexpected(SecureStorageError::crypto("CryptUnprotectData failed"));
    }
    return std::optional<std::string>(std::move(*clear));
}

std::expected<void, SecureStorageError> delete_secret(std::string_view entry) {
    auto path = secret_path(entry);
    // Deleting is repeatable: with no folder or no file there is nothing to delete, and that is
    // success.
    if (!path || !file_exists(*path)) {
        return {};
    }
    std::error_code error;
    // False without an error means the file disappeared since the check, which is the wanted
    // result.
    if (!std::filesystem::remove(*path, error) && error) {
        return std::unexpected(SecureStorageError::io(error));
    }
    return {};
}

std::error_code write_private_file(const std::filesystem::path& path, std::string_view bytes) {
#ifdef _WIN32
    return platform::windows_api::write_whole_file(path, bytes, true);
#else
    return data_dir::write_private(path, bytes, data_dir::OpenMode::Truncate, true);
#endif
}

bool set_aside_folder_in_the_way(const std::filesystem::path& path) {
    std::error_code error;
    // The status does not follow links, so a link to a folder is not taken for a folder and stays
    // where it is.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, error)) || error) {
        return false;
    }
    // Where it cannot be moved, the write fails with its own error and its caller reports that.
    auto kept = data_dir::set_aside(path);
    if (!kept) {
        return false;
    }
    std::fprintf(stderr, "ZILVO VPN: a folder stood at %s; kept as %s\n",
                 path_text::to_utf8(path).c_str(), path_text::to_utf8(kept->filename()).c_str());
    std::fflush(stderr);
    return true;
}

std::filesystem::path temporary_sibling(const std::filesystem::path& path, std::uint64_t random) {
    std::filesystem::path temporary = path;
    // Replaces the last extension and stays in the same folder, which keeps the rename within one
    // directory. For "a.json" and random 255 the name is "a.tmp-00000000000000ff".
    temporary.replace_extension(fmt::format("tmp-{:016x}", random));
    return temporary;
}

std::error_code write_private_file_atomic(const std::filesystem::path& path,
                                          std::string_view bytes) {
    // Without a random number the write ends before any file is touched.
    auto random = crypto::random_u64();
    if (!random) {
        return std::make_error_code(std::errc::io_error);
    }
    return write_private_file_atomic(path, bytes, *random);
}

std::error_code write_private_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                          std::uint64_t random) {
    const auto temporary = temporary_sibling(path, random);
#ifdef _WIN32
    std::error_code error = write_private_file(temporary, bytes);
#else
    // Only a file this write creates itself: a link or a file put at the temporary name is
    // neither followed nor renamed into place, nor removed.
    std::error_code error =
        data_dir::write_private(temporary, bytes, data_dir::OpenMode::Exclusive, true);
    // Must return before the cleanup below: the file at the temporary name belongs to someone
    // else, and the cleanup would delete it.
    if (error == std::errc::file_exists) {
        return error;
    }
#endif
    // Called up to twice, so it leaves the temporary in place on failure for the second attempt to
    // use.
    const auto replace = [&] {
#ifdef _WIN32
        return platform::windows_api::replace_file(temporary, path);
#else
        std::error_code renamed;
        std::filesystem::rename(temporary, path, renamed);
        return renamed;
#endif
    };
    if (!error) {
        // If the folder cannot be moved, the error of this first attempt is the one returned;
        // otherwise the second attempt decides.
        error = replace();
        // A folder in the target's place would fail every later write the same way.
        if (error && set_aside_folder_in_the_way(path)) {
            error = replace();
        }
    }
    // Reached by a failed write as well as a failed replace. The removal's own error is dropped so
    // that the caller gets the cause.
    if (error) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
    }
    return error;
}

std::expected<void, SecureStorageError> SecureStorage::save_session_credential(
    std::string_view value) {
    return save_secret(kSessionEntry, value);
}
std::expected<std::optional<std::string>, SecureStorageError>
SecureStorage::get_session_credential() {
    return get_text(kSessionEntry);
}
std::expected<void, SecureStorageError> SecureStorage::delete_session_credential() {
    return delete_secret(kSessionEntry);
}
std::expected<void, SecureStorageError> SecureStorage::save_device_private_key(
    std::string_view key) {
    return save_secret(kDeviceKeyEntry, key);
}
std::expected<std::optional<std::string>, SecureStorageError>
SecureStorage::get_device_private_key() {
    // Returned as the stored bytes without the UTF-8 check, unlike the two credentials: a key need
    // not be text.
    return get_secret(kDeviceKeyEntry);
}
std::expected<void, SecureStorageError> SecureStorage::save_device_credential(
    std::string_view value) {
    // A credential of white space only trims to empty, and save_secret then deletes the entry
    // instead of storing a blank.
    return save_secret(kDeviceCredentialEntry, text::trim(value));
}
std::expected<std::optional<std::string>, SecureStorageError>
SecureStorage::get_device_credential() {
    return get_text(kDeviceCredentialEntry);
}
std::expected<void, SecureStorageError> SecureStorage::delete_device_credential() {
    return delete_secret(kDeviceCredentialEntry);
}
// SecureStorage offers no save or read for this entry, only its removal.
std::expected<void, SecureStorageError> SecureStorage::delete_profile_token() {
    return delete_secret(kProfileTokenEntry);
}

}  // namespace zilvo::secure_storage
