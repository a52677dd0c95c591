/*
 * Finds out whether a newer release exists and, on request, brings its installer into a private
 * folder once signature, address and digest hold. `check` turns the manifest into an
 * `UpdateCheck`; the caller passes that record to `download`, which repeats the signature check
 * and ends in `DownloadedUpdate::write`. Both send through `read_limited`, where statuses and
 * oversized bodies become errors. The two calls share no state besides that record. The object
 * `download` returns owns file and folder, and its destructor removes them unless `keep` was
 * called first.
 */
#include "update/update_service.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>
#include <utility>

#include "model/app_version.hpp"
#include "service/device_identity_service.hpp"
#include "support/crypto.hpp"
#include "support/path_text.hpp"

namespace zilvo::update_service {

namespace {

using std::chrono::milliseconds;

http::ClientOptions manifest_client_options() {
    http::ClientOptions options;
    options.connect_timeout = milliseconds(4'000);
    options.total_timeout = milliseconds(10'000);
    options.user_agent = fmt::format("ZILVO VPN Desktop/{}", app_version());
    options.max_body_bytes = kManifestBodyLimit;
    return options;
}

// The total time is 18 times the manifest's because the body may be 1,600 times as large
// (104,857,600 against 65,536 bytes).
http::ClientOptions download_client_options() {
    http::ClientOptions options;
    options.connect_timeout = milliseconds(5'000);
    options.total_timeout = milliseconds(180'000);
    options.user_agent = fmt::format("ZILVO VPN Desktop/{} updater", app_version());
    options.max_body_bytes = kInstallerBodyLimit;
    return options;
}

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

std::unexpected<UpdateServiceError> integrity() {
    return std::unexpected(UpdateServiceError::integrity_failed());
}

// `changelog` wins whenever it is present, even if empty. Otherwise the notes are joined with line
// feeds between them and none at the end: "a" and "b" give "a\nb". A present but empty list gives
// an empty text, not a missing one.
std::optional<std::string> release_notes(const UpdateManifest& manifest) {
    if (manifest.changelog) {
        return manifest.changelog;
    }
    if (manifest.notes) {
        std::string joined;
        for (std::size_t i = 0; i < manifest.notes->size(); ++i) {
            if (i > 0) {
                joined.push_back('\n');
            }
            joined += (*manifest.notes)[i];
        }
        return joined;
    }
    return std::nullopt;
}

}  // namespace

std::expected<url::Url, UpdateServiceError> manifest_url(std::string_view current_version) {
    const std::string text =
        fmt::format("{}/{}/{}", kUpdateManifestBase, kPlatform, current_version);
    auto parsed = url::Url::parse(text);
    if (!parsed) {
        return std::unexpected(
            UpdateServiceError::invalid_manifest_url(std::string(parsed.error().message())));
    }
    return std::move(*parsed);
}

std::expected<std::string, UpdateServiceError> read_limited(const http::Client& client,
                                                            http::Request request,
                                                            std::size_t limit,
                                                            std::string_view status_prefix) {
    // The client refuses a declared length above the limit before reading, and a body that
    // grows past it while it arrives.
    request.max_body_bytes = limit;
    auto response = client.send(request);
    // A failed send can still carry a status, so it is read from whichever side exists; 0 means
    // none was received. Judging it first makes a 404 with an oversized body a status error, not
    // an integrity error.
    const int status = response ? response->status : response.error().status;
    if (status != 0 && !is_success(status)) {
        return std::unexpected(UpdateServiceError::request(
            fmt::format("{}{}", status_prefix, http::status_text(status))));
    }
    if (!response) {
        if (response.error().kind == http::ErrorKind::BodyTooLarge) {
            return integrity();
        }
        return std::unexpected(UpdateServiceError::request(response.error().message));
    }
    // Holds the limit on the bytes actually returned, independently of the client. For the
    // manifest 65,536 bytes pass and 65,537 fail.
    if (response->body.size() > limit) {
        return integrity();
    }
    return std::move(response->body);
}

std::string release_cohort(std::string_view installation_id) {
    std::string input(kCohortLabel);
    // Pushed as a character because appending it as a C string would stop at the zero and add
    // nothing. The label is 29 bytes, so the id begins at offset 30 of the hashed text.
    input.push_back('\0');
    input.append(installation_id);
    return crypto::sha256_hex(input);
}

std::expected<UpdateCheck, UpdateServiceError> UpdateService::check(
    std::string_view current_version) {
    auto url = manifest_url(current_version);
    if (!url) {
        return std::unexpected(url.error());
    }
    auto client = http::Client::create(manifest_client_options());
    if (!client) {
        return std::unexpected(UpdateServiceError::request(client.error().message));
    }
    http::Request request;
    request.url = url->href();
    // Without an identity the manifest is still asked for, only without a cohort.
    if (auto identity = device_identity_service::DeviceIdentityService::load_or_create()) {
        request.headers.push_back(
            {std::string(kCohortHeader), release_cohort(identity->installation_id)});
    }

    auto body = read_limited(*client, std::move(request), kManifestBodyLimit,
                             "update manifest request failed: HTTP ");
    if (!body) {
        return std::unexpected(body.error());
    }
    auto manifest = json::read<UpdateManifest>(*body);
    if (!manifest) {
        return std::unexpected(UpdateServiceError::request("update manifest json failed: " +
                                                           manifest.error().message()));
    }

    // The reference binds to a field inside `manifest` without copying, so `manifest` must stay
    // alive and unmoved while it is used. A present `latest_version` decides alone: if it is
    // "2.6", the check fails with a missing version even when `version` holds "2.6.0".
    const std::optional<std::string>& release =
        manifest->latest_version ? manifest->latest_version : manifest->version;
    if (!release || !is_release_version(*release)) {
        return std::unexpected(UpdateServiceError::missing_version());
    }

    UpdateCheck result;
    result.current_version = std::string(current_version);
    result.available_version = *release;
    result.update_available = version_is_newer(*release, current_version);
    // Only a newer release needs an installer entry, and then a missing or unverified one fails
    // the whole check. For an equal or older release the call succeeds with the download fields
    // left empty.
    if (result.update_available) {
        if (!manifest->artifact) {
            return integrity();
        }
        auto signature = manifest->artifact->verify(*release);
        if (!signature) {
            return std::unexpected(signature.error());
        }
        result.download_url = manifest->artifact->download_url;
        result.sha256 = manifest->artifact->sha256;
        // The flag comes from the signature record because it is one of the signed lines; changing
        // it in the manifest breaks the signature.
        result.mandatory = signature->mandatory;
        result.release_signature = std::move(*signature);
    }
    result.changelog = release_notes(*manifest);
    return result;
}

std::expected<DownloadedUpdate, UpdateServiceError> UpdateService::download(
    const UpdateCheck& check) {
    // The record comes back from the caller, so its fields are checked again here. Each check that
    // needs no network runs before the client is created, and a failure sends no request.
    if (!check.update_available) {
        return std::unexpected(UpdateServiceError::install("обновление не требуется"));
    }
    if (!check.available_version || !check.sha256 || !check.release_signature ||
        !is_release_version(*check.available_version)) {
        return integrity();
    }
    // The name is built from the version and not read from the manifest: "2.6.0" gives
    // "ZILVO-VPN-2.6.0-x64.exe". The signature check, the address check and the file on disk then
    // all use the same name.
    const auto file_name = expected_file_name(*check.available_version);
    if (!file_name) {
        return std::unexpected(file_name.error());
    }
    if (!verify_signature(trusted_release_keys(), kPlatform, *check.available_version, *file_name,
                          *check.sha256, *check.release_signature)) {
        return integrity();
    }
    // The address is not part of the signed message, so it needs its own check against the
    // permitted hosts and the signed file name.
    const auto url = validate_artifact_url(check.download_url.value_or(""), *file_name);
    if (!url) {
        return std::unexpected(url.error());
    }
    auto client = http::Client::create(download_client_options());
    if (!client) {
        return std::unexpected(UpdateServiceError::request(client.error().message));
    }
    http::Request request;
    request.url = url->href();
    auto bytes = read_limited(*client, std::move(request), kInstallerBodyLimit,
                              "загрузка установщика вернула HTTP ");
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    // The digest is compared while the bytes are still in memory, so a download that does not
    // match never reaches the disk.
    if (auto verified = verify_artifact_bytes(*bytes, *check.sha256); !verified) {
        return std::unexpected(verified.error());
    }
    return DownloadedUpdate::write(*file_name, *bytes);
}

// ---------------------------------------------------------------------------------------------

std::expected<DownloadedUpdate, UpdateServiceError> DownloadedUpdate::write(
    std::string_view file_name, std::string_view bytes) {
    // Two 64-bit values make the folder name hard to predict or to hit twice. They are printed in
    // hex without padding, so 10 and 255 would end the name in "a-ff".
    const auto first = crypto::random_u64();
    const auto second = crypto::random_u64();
    if (!first || !second) {
        return std::unexpected(
            UpdateServiceError::install((first ? second.error() : first.error()).message));
    }
    std::error_code error;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
    if (error) {
        return std::unexpected(UpdateServiceError::install(error.message()));
    }
    std::filesystem::path folder =
        temp / fmt::format("{}{:x}-{:x}", kUpdateFolderPrefix, *first, *second);
    // No cleanup on this path: if the folder already existed, creation fails and the folder
    // belongs to someone else.
    if (auto created = installer_file::create_private_folder(folder); !created) {
        return std::unexpected(UpdateServiceError::install(created.error()));
    }
    std::filesystem::path file_path = folder / path_text::from_utf8(file_name);
    auto file = installer_file::InstallerFile::create(file_path, bytes);
    if (!file) {
        // No `DownloadedUpdate` exists yet to clean up, so the new folder and any partial file are
        // removed by hand.
        installer_file::remove_quietly(file_path, folder);
        return std::unexpected(UpdateServiceError::install(file.error()));
    }
    return DownloadedUpdate(std::move(folder), std::move(file_path), std::move(*file));
}

// The source is marked as kept, so its destructor does not delete the files that now belong to the
// new object.
DownloadedUpdate::DownloadedUpdate(DownloadedUpdate&& other) noexcept
    : folder_(std::move(other.folder_)),
      file_path_(std::move(other.file_path_)),
      file_(std::move(other.file_)),
      kept_(std::exchange(other.kept_, true)) {}

DownloadedUpdate::~DownloadedUpdate() {
    if (!kept_) {
        release();
    }
}

std::expected<void, UpdateServiceError> DownloadedUpdate::verify_held(
    std::string_view expected_digest) const {
    // Hashing through the handle covers the held bytes only. `still_at_path` adds that the path
    // still leads to this file, since a start by path would otherwise run whatever replaced it.
    auto bytes = file_.read_back();
    if (!bytes || !file_.still_at_path()) {
        return integrity();
    }
    return verify_artifact_bytes(*bytes, expected_digest);
}

// The flag is set first so that the destructor does not remove a second time. The handle is closed
// before the removal because Windows can refuse to delete a file that is still open.
void DownloadedUpdate::release() {
    kept_ = true;
    file_.close();
    installer_file::remove_quietly(file_path_, folder_);
}

}  // namespace zilvo::update_service
