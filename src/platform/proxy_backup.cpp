#include "platform/proxy_backup.hpp"

#include <system_error>

#include "storage/data_dir.hpp"
#include "storage/secure_storage.hpp"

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
    const auto status = std::filesystem::status(file, error);
    return !error && status.type() != std::filesystem::file_type::not_found;
}

std::optional<std::string> read(const std::filesystem::path& file) {
    return data_dir::read_file(file);
}

std::expected<void, std::string> save(const std::filesystem::path& file, std::string_view content) {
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
    if (!std::filesystem::remove(file, error) && !error) {
        error = std::make_error_code(std::errc::no_such_file_or_directory);
    }
    if (error) {
        return std::unexpected(error.message());
    }
    return {};
}

}  // namespace zilvo::platform::proxy_backup
