#pragma once

// Self-update: the signed release manifest, the installer download and the installer on disk.
//
// `UpdateService::check` fetches the manifest for this version from the built-in address on the
// application host (never from the configured API base), decides whether its release is newer
// and, when it is, verifies the installer entry. `UpdateService::download` checks the entry
// again, downloads the installer, verifies its bytes and writes it to a fresh private folder of
// the system's temporary folder, where it stays open until it is started. Nothing is cached
// between calls; each builds its own HTTP client.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/http.hpp"
#include "support/url.hpp"
#include "update/installer_file.hpp"
#include "update/update_manifest.hpp"

namespace zilvo::update_service {

inline constexpr std::string_view kUpdateManifestBase = "https://app.zilvo.example/api/app/updates";
inline constexpr std::size_t kManifestBodyLimit = 65'536;
inline constexpr std::size_t kInstallerBodyLimit = 104'857'600;
inline constexpr std::string_view kCohortHeader = "x-zilvo-release-cohort";
// Hashed ahead of a zero byte and the installation id into the cohort header.
inline constexpr std::string_view kCohortLabel = "zilvo-desktop-release-cohort:";
static_assert(kCohortLabel.size() == 29);
inline constexpr std::string_view kUpdateFolderPrefix = "zilvo-update-";

struct UpdateCheck {
    std::string current_version;
    std::optional<std::string> available_version;
    std::optional<std::string> download_url;
    std::optional<std::string> changelog;
    std::optional<std::string> sha256;
    std::optional<ReleaseSignature> release_signature;
    bool update_available = false;
    bool mandatory = false;
};

// A verified installer in its own folder "zilvo-update-<hex>-<hex>" of the temporary folder,
// held open. Dropping it removes the file, then the folder when it is empty, unless `keep` was
// called (after a successful start).
class DownloadedUpdate {
  public:
    // Creates the folder (owner-only, last level only, an existing one fails) and the file as a
    // new file with all bytes flushed to disk. Failures are `Install` with the system's text,
    // and leave nothing behind.
    static std::expected<DownloadedUpdate, UpdateServiceError> write(std::string_view file_name,
                                                                     std::string_view bytes);

    DownloadedUpdate(DownloadedUpdate&& other) noexcept;
    DownloadedUpdate& operator=(DownloadedUpdate&&) = delete;
    DownloadedUpdate(const DownloadedUpdate&) = delete;
    DownloadedUpdate& operator=(const DownloadedUpdate&) = delete;
    ~DownloadedUpdate();

    const std::filesystem::path& folder() const { return folder_; }
    const std::filesystem::path& file_path() const { return file_path_; }
    const installer_file::InstallerFile& file() const { return file_; }

    // The held file, read again through its handle, still hashes to `expected_digest` and is
    // still the file at its path; otherwise the integrity error.
    std::expected<void, UpdateServiceError> verify_held(std::string_view expected_digest) const;

    // Removes the file, then the folder when it is empty; failures are ignored.
    void release();
    // Leaves both in place; the handle is closed when this is dropped.
    void keep() { kept_ = true; }

  private:
    DownloadedUpdate(std::filesystem::path folder, std::filesystem::path file_path,
                     installer_file::InstallerFile file)
        : folder_(std::move(folder)), file_path_(std::move(file_path)), file_(std::move(file)) {}

    std::filesystem::path folder_;
    std::filesystem::path file_path_;
    installer_file::InstallerFile file_;
    bool kept_ = false;
};

// UPDATE_MANIFEST_BASE "/windows/" and the version, parsed.
std::expected<url::Url, UpdateServiceError> manifest_url(std::string_view current_version);

// Sends `request` and reads the body under `limit` bytes (exactly `limit` passes): a declared or
// received length above it is the integrity error, refused before or while the body arrives. A
// status outside 200-299 (redirects are never followed) fails with `Request` holding
// `status_prefix` and the status ("404 Not Found"); a transport failure with the client's text.
std::expected<std::string, UpdateServiceError> read_limited(const http::Client& client,
                                                            http::Request request,
                                                            std::size_t limit,
                                                            std::string_view status_prefix);

// The lowercase hex SHA-256 of the cohort label, a zero byte and the installation id.
std::string release_cohort(std::string_view installation_id);

struct UpdateService {
    static std::expected<UpdateCheck, UpdateServiceError> check(std::string_view current_version);
    static std::expected<DownloadedUpdate, UpdateServiceError> download(const UpdateCheck& check);
};

}  // namespace zilvo::update_service
