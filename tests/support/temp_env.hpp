#pragma once

// A temporary folder and environment for one test: APPDATA, HOME and the XDG folders point into
// it (the desktop's settings with them), and every variable the test touches is restored
// afterwards.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace zilvo::testing_support {

class TempEnv {
  public:
    TempEnv() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "zilvo-test-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        set("APPDATA", (root_ / "appdata").string());
        set("HOME", (root_ / "home").string());
        set("XDG_DATA_HOME", (root_ / "xdg-data").string());
        set("XDG_CONFIG_HOME", (root_ / "xdg-config").string());
        // The desktop's settings in a key file under it, never the user's own.
        set("GSETTINGS_BACKEND", "keyfile");
    }
    ~TempEnv() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    TempEnv(const TempEnv&) = delete;
    TempEnv& operator=(const TempEnv&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path appdata() const { return root_ / "appdata"; }
    std::filesystem::path data_folder() const { return appdata() / "ZILVO VPN"; }

    void set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
    }

  private:
    void remember(const std::string& name) {
        if (!saved_.contains(name)) {
            const char* value = std::getenv(name.c_str());
            saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
        }
    }

    std::filesystem::path root_;
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace zilvo::testing_support
