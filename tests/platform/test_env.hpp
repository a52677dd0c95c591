/*
 * Isolates a test from the user's real settings by redirecting environment variables into a
 * throwaway folder. A guard for a single variable saves the old value, applies the new one and
 * puts the old one back in its destructor; the combined environment holds one such guard per
 * variable plus the folder they point into. Construction and destruction order carry the design,
 * so the order of the members matters. The free functions read, write and list files for the
 * tests' checks.
 */
#pragma once

// A temporary folder and environment variables for one test, restored afterwards.

#include <gtest/gtest.h>
#include <stdlib.h>

#ifdef _WIN32
#include <windows.h>

#include <random>

#include "support/windows_api.hpp"
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace zilvo::platform::testing {

// On Windows the variables are set as UTF-16, where the program reads them.
class ScopedEnv {
  public:
    // The old value has to be read before the new one is applied. A value of nullopt removes the
    // variable, which differs from setting it to an empty string.
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        previous_ = current();
        apply(value);
    }
    // A variable that was absent before is removed again. Guards nested on one name must end in
    // reverse order, as scopes do, or an inner value would outlive its test.
    ~ScopedEnv() { apply(previous_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
#ifdef _WIN32
    std::optional<std::string> current() const {
        if (auto value = windows_api::environment_value(name_)) {
            return windows_api::to_utf8_lossy(*value);
        }
        return std::nullopt;
    }
    void apply(const std::optional<std::string>& value) {
        const std::wstring name = windows_api::to_utf16(name_);
        // The wide string is a named local so that its buffer is still alive during the call. A
        // null pointer there deletes the variable.
        const std::wstring wide = value ? windows_api::to_utf16(*value) : std::wstring();
        ::SetEnvironmentVariableW(name.c_str(), value ? wide.c_str() : nullptr);
    }
#else
    std::optional<std::string> current() const {
        // The text is copied at once because a later setenv may invalidate the pointer that getenv
        // returned.
        if (const char* old = ::getenv(name_.c_str())) {
            return std::string(old);
        }
        return std::nullopt;
    }
    void apply(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
#endif
    std::string name_;
    std::optional<std::string> previous_;
};

class TempFolder {
  public:
    TempFolder() {
#ifdef _WIN32
        std::random_device random;
        // A name that is already taken makes create_directory return false, so another number is
        // drawn and a folder of someone else's is not adopted.
        for (;;) {
            path_ = std::filesystem::temp_directory_path() /
                    ("zilvo-platform-" + std::to_string(random()));
            std::error_code error;
            if (std::filesystem::create_directory(path_, error)) {
                break;
            }
        }
#else
        // mkdtemp replaces the X characters in place, so it needs a writable buffer and not a
        // literal.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "zilvo-platform-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
#endif
    }
    ~TempFolder() {
        std::error_code ignored;
        // A test may have taken rights away from the folder, which would stop the removal. Both
        // calls take an error code so that the destructor does not throw.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const {
        return path_;
    }

  private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& file) {
    // Binary mode keeps "\r\n" as it is. A file that cannot be opened reads as an empty string.
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& file, const std::string& content) {
    std::filesystem::create_directories(file.parent_path());
    // The stream is a temporary, so it is flushed and closed by the end of this statement and the
    // content can be read back at once. Earlier content is replaced.
    std::ofstream(file, std::ios::binary) << content;
}

inline std::vector<std::string> file_names(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    // With an error code a missing folder gives an empty list and no exception. Sorting is needed
    // because directory order is unspecified.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// APPDATA, HOME and the XDG folders pointed into a fresh temporary folder, and the desktop's
// settings kept in a key file there (never the user's own).
class PlatformEnv {
  public:
    PlatformEnv()
        : appdata_("APPDATA", (folder_.path() / "appdata").string()),
          home_("HOME", (folder_.path() / "home").string()),
          config_("XDG_CONFIG_HOME", (folder_.path() / "config").string()),
          data_("XDG_DATA_HOME", (folder_.path() / "data").string()),
          settings_("GSETTINGS_BACKEND", "keyfile") {}

    std::filesystem::path root() const { return folder_.path(); }
    // This is just a path: the folder exists once the code under test or write_file creates it,
    // and tests rely on its absence.
    std::filesystem::path data_folder() const { return folder_.path() / "appdata" / "ZILVO VPN"; }
    std::filesystem::path backup() const { return data_folder() / "proxy-state.json"; }
    std::filesystem::path settings_folder() const {
        return folder_.path() / "config" / "glib-2.0" / "settings";
    }

  private:
    // Must stay the first member: the guards below build their values from its path, and they
    // restore the variables before the folder is deleted.
    TempFolder folder_;
    ScopedEnv appdata_;
    ScopedEnv home_;
    ScopedEnv config_;
    ScopedEnv data_;
    ScopedEnv settings_;
};

}  // namespace zilvo::platform::testing
