#include "platform/proxy_backup.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <system_error>

#include "platform/private_file.hpp"

namespace zilvo::platform::proxy_backup {

std::optional<std::filesystem::path> path() {
    const char* appdata = std::getenv("APPDATA");
    if (appdata == nullptr) {
        return std::nullopt;
    }
    return std::filesystem::path(appdata) / "ZILVO VPN" / "proxy-state.json";
}

bool exists(const std::filesystem::path& file) {
    std::error_code error;
    const auto status = std::filesystem::status(file, error);
    return !error && status.type() != std::filesystem::file_type::not_found;
}

std::expected<std::string, std::string> read(const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) {
        return std::unexpected(error ? error.message()
                                     : std::make_error_code(std::errc::is_a_directory).message());
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::unexpected(std::make_error_code(std::errc::permission_denied).message());
    }
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return std::unexpected(std::make_error_code(std::errc::io_error).message());
    }
    return content;
}

std::expected<void, std::string> save(const std::filesystem::path& file, std::string_view content) {
    if (auto made = private_file::create_folders(file.parent_path()); !made) {
        return std::unexpected(made.error().message());
    }
    if (auto written = private_file::write_atomic(file, content); !written) {
        return std::unexpected(written.error().message());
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

namespace {

using Json = nlohmann::json;

std::string kind_of(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "boolean";
        case Json::value_t::string:
            return "string";
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "number";
    }
}

std::expected<std::optional<std::string>, std::string> text_member(const Json& value,
                                                                   const Field& field) {
    if (value.is_null() && !field.required) {
        return std::nullopt;
    }
    if (!value.is_string()) {
        return std::unexpected("invalid type: " + kind_of(value) + ", expected a string for `" +
                               std::string(field.name) + "`");
    }
    return value.get<std::string>();
}

}  // namespace

std::expected<Values, std::string> read_record(std::string_view json, std::string_view record,
                                               std::span<const Field> fields) {
    const std::string name = "struct " + std::string(record);
    if (json.starts_with("\xEF\xBB\xBF")) {
        return std::unexpected(std::string("a byte-order mark is not allowed"));
    }
    std::string duplicate;
    std::set<std::string> seen;
    Json document;
    try {
        // Known members given twice are refused; the plain parser would keep the last one.
        document = Json::parse(json, [&](int depth, Json::parse_event_t event, Json& parsed) {
            if (depth == 1 && event == Json::parse_event_t::key && duplicate.empty()) {
                const auto& key = parsed.get_ref<const std::string&>();
                for (const auto& field : fields) {
                    if (key == field.name && !seen.insert(key).second) {
                        duplicate = key;
                    }
                }
            }
            return true;
        });
    } catch (const Json::exception& error) {
        std::string text = error.what();
        if (const auto at = text.find("] ");
            text.starts_with("[json.exception") && at != std::string::npos) {
            text.erase(0, at + 2);
        }
        return std::unexpected(text);
    }
    if (!duplicate.empty()) {
        return std::unexpected("duplicate field `" + duplicate + "`");
    }

    Values values(fields.size());
    if (document.is_array()) {
        if (document.size() != fields.size()) {
            return std::unexpected("invalid length " + std::to_string(document.size()) +
                                   ", expected " + name + " with " + std::to_string(fields.size()) +
                                   " elements");
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            auto value = text_member(document[i], fields[i]);
            if (!value) {
                return std::unexpected(value.error());
            }
            values[i] = std::move(*value);
        }
        return values;
    }
    if (!document.is_object()) {
        return std::unexpected("invalid type: " + kind_of(document) + ", expected " + name);
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto found = document.find(std::string(fields[i].name));
        if (found == document.end()) {
            if (fields[i].required) {
                return std::unexpected("missing field `" + std::string(fields[i].name) + "`");
            }
            continue;
        }
        auto value = text_member(*found, fields[i]);
        if (!value) {
            return std::unexpected(value.error());
        }
        values[i] = std::move(*value);
    }
    return values;
}

std::string write_record(std::span<const Field> fields, const Values& values) {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::string key(fields[i].name);
        if (i < values.size() && values[i]) {
            record[key] = *values[i];
        } else {
            record[key] = nullptr;
        }
    }
    return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace zilvo::platform::proxy_backup
