#pragma once

// The application context: the one read-only record the window shell starts with. All of it is
// fixed when the program is built; nothing is read from disk.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/assets.hpp"
#include "app/permissions.hpp"
#include "support/url.hpp"

namespace zilvo::app_config {

struct Error {
    std::string text;
    std::string display() const { return "application context: " + text; }
};

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;
    std::string build;
    friend bool operator==(const SemVer&, const SemVer&) = default;
};

// "MAJOR.MINOR.PATCH[-pre][+build]" with numbers without leading zeros.
std::expected<SemVer, Error> parse_semver(std::string_view text);

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct WindowConfig {
    std::string label = "main";
    std::string page = "index.html";
    std::string title = "ZILVO VPN";
    int width = 1280;
    int height = 720;
    int min_width = 800;
    int min_height = 560;
    bool decorations = false;
    bool create_at_start = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool visible = true;
    bool focused = true;
    bool centered = false;
    bool maximized = false;
    bool fullscreen = false;
    bool transparent = false;
    bool always_on_top = false;
    bool shadow = true;
    bool zoom_hotkeys = false;
    bool drag_and_drop = true;
};

inline constexpr std::string_view kDevelopmentUrl = "http://127.0.0.1:5179/";

struct Directive {
    std::string_view name;
    std::vector<std::string> sources;
};

// Each directive as its name and sources joined by blanks; directives joined by "; ".
std::string policy_text(const std::vector<Directive>& directives);
std::vector<Directive> production_directives();
std::vector<Directive> development_directives();

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::string production_policy;
    std::string development_policy;
    std::vector<std::string> capabilities;
    url::Url development_url;
    std::string page_folder;
    std::vector<std::string> bundle_icons;
};

struct Icon {
    int width = 0;
    int height = 0;
    std::span<const std::uint8_t> rgba;  // rows from the top, 4 bytes a pixel
};

// The 16 x 16 picture of the application icon.
Icon default_window_icon();

struct AppContext {
    AppConfig config;
    PackageInfo package;
    std::optional<Icon> default_icon;
    std::vector<permissions::Permission> app_manifest;
    std::span<const permissions::Grant> grants;
    std::shared_ptr<const assets::Assets> assets;
};

}  // namespace zilvo::app_config

namespace zilvo::run {

// Builds the application context around the embedded page's table.
std::expected<app_config::AppContext, app_config::Error> inner(assets::AssetTable table);

}  // namespace zilvo::run
