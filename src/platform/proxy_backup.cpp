/*
 * Keeps one backup file of the user's proxy settings and decides, before the proxy is changed,
 * whether that file can still serve. Reading sorts what stands at the path into missing, damaged
 * or read, and ensure_restorable acts on that: it saves a new backup, keeps the old one, or sets
 * the old one aside first. Failures come back as text, and the caller supplies the checks and the
 * saving, so nothing here knows the format of the content.
 */
#include "platform/proxy_backup.hpp"

#include <cstdio>
#include <system_error>

#include "storage/data_dir.hpp"
#include "storage/secure_storage.hpp"
#include "support/path_text.hpp"

namespace zilvo::platform::proxy_backup {

std::optional<std::filesystem::path> path() {
    auto folder = data_dir::without_fallback();
    if (!folder) {
        return std::nullopt;
    }
    return *folder / "proxy-state.json";
}

bool exists(const std::filesystem::path& file) {
    std::error_code error;
    // The link itself is examined, so a dangling link still counts as existing. An error while
    // asking, such as a denied folder, gives false.
    const auto status = std::filesystem::symlink_status(file, error);
    return !error && status.type() != std::filesystem::file_type::not_found;
}

Contents read(const std::filesystem::path& file) {
    auto bytes = data_dir::read_regular_file(file, kMaxBytes);
    if (bytes) {
        return {Contents::Kind::Read, std::move(*bytes)};
    }
    if (bytes.error().problem == data_dir::ReadProblem::Missing) {
        // A default Contents is of kind Missing with empty text.
        return {};
    }
    // Present but not readable (another account's file, say) is not "missing": it may hold the
    // user's settings, so it is never passed over as if nothing were there.
    return {Contents::Kind::Damaged, std::move(bytes.error().reason)};
}

std::expected<void, std::string> save(const std::filesystem::path& file, std::string_view content) {
    // These helpers return an error that tests true on failure, the reverse of the std::expected
    // returned here.
    if (auto error = data_dir::create_private_folders(file.parent_path())) {
        return std::unexpected(error.message());
    }
    if (auto error = secure_storage::write_private_file_atomic(file, content)) {
        return std::unexpected(error.message());
    }
    return {};
}

std::expected<void, std::string> remove(const std::filesystem::path& file) {
    std::error_code error;
    // The library reports a file that was not there as false with no error; here that becomes a
    // failure too, so success means that a file was really deleted.
    if (!std::filesystem::remove(file, error) && !error) {
        error = std::make_error_code(std::errc::no_such_file_or_directory);
    }
    if (error) {
        return std::unexpected(error.message());
    }
    return {};
}

std::expected<void, std::string> set_aside(const std::filesystem::path& file,
                                           std::string_view reason, std::string_view what_next) {
    // A rename moves a link itself, never what it points at.
    auto kept = data_dir::set_aside(file);
    if (!kept) {
        return std::unexpected(kept.error().message());
    }
    // The views need not end in a null character, so each is printed with an explicit length.
    std::fprintf(
        stderr, "ZILVO VPN proxy backup: %s cannot be restored from (%.*s); kept as %s, and %.*s\n",
        path_text::to_utf8(file.filename()).c_str(), static_cast<int>(reason.size()), reason.data(),
        path_text::to_utf8(kept->filename()).c_str(), static_cast<int>(what_next.size()),
        what_next.data());
    std::fflush(stderr);
    return {};
}

std::expected<void, std::string> ensure_restorable(
    const std::filesystem::path& file,
    const std::function<std::expected<void, std::string>(const std::string&)>& restorable,
    const std::function<bool()>& current_is_ours,
    const std::function<std::expected<void, std::string>()>& save_current) {
    const auto content = read(file);
    if (content.kind == Contents::Kind::Missing) {
        return save_current();
    }
    // Starts as a failure carrying the reason for a damaged file, so restorable is called only for
    // content that was really read.
    std::expected<void, std::string> usable = std::unexpected(content.text);
    if (content.kind == Contents::Kind::Read) {
        usable = restorable(content.text);
    }
    // The order matters: current_is_ours is asked only when the backup is unusable. If the current
    // values are the client's own, saving them would record nothing of the user's, so the old file
    // stays where it is.
    if (usable || current_is_ours()) {
        return {};
    }
    // The old file must be moved before save_current runs, since a save to the same path would
    // replace it. If the move fails, nothing is saved and the error carries both reasons.
    if (auto kept =
            set_aside(file, usable.error(), "a new backup is taken of the current proxy settings");
        !kept) {
        return std::unexpected(
            "cannot save the current proxy settings: " + file.filename().string() +
            " cannot be restored from (" + usable.error() + ") nor moved aside: " + kept.error());
    }
    return save_current();
}

}  // namespace zilvo::platform::proxy_backup
