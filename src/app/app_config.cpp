/*
 * Assembles the fixed start-up data of the application: configuration, package details, window
 * icon, permissions and assets. The entry point parses the development address and the version
 * literal, and either one failing ends the call with an error instead of a context. The two
 * content policies come from one directive list: the development list is a copy of the production
 * one with a single entry replaced, and both are flattened to text by the same function. The icon
 * is drawn by a constant expression, so no image file is read for it.
 */
#include "app/app_config.hpp"

#include <charconv>

namespace zilvo::app_config {

namespace {

// Digits only, and the whole text must be consumed: "12" gives 12, while "1a", "+1" and a value
// beyond 64 bits are refused. "0" passes, but "01" does not, because a leading zero is allowed
// only when it stands alone.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

bool valid_identifiers(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    std::size_t start = 0;
    while (true) {
        auto dot = text.find('.', start);
        // With no dot left, npos as the length takes the rest of the text. After a trailing dot,
        // as in "rc.", start equals the size and the part is empty, so the text is refused.
        auto part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (part.empty()) {
            return false;
        }
        for (char c : part) {
            bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      c == '-';
            if (!ok) {
                return false;
            }
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        start = dot + 1;
    }
}

// Dark-teal rounded square, a cyan wave across the lower half and a light "Z" above it.
constexpr std::array<std::uint8_t, 16 * 16 * 4> make_icon() {
    std::array<std::uint8_t, 16 * 16 * 4> px{};
    // Transparent pixels at the start of each of the top rows; mirrored to all four corners,
    // 16 a corner.
    constexpr int kCorner[] = {5, 3, 2, 2, 1, 1, 1, 1};
    // Rows of the wave, per column, and the glyph as strings of 16 columns.
    constexpr int kWave[16] = {11, 11, 10, 10, 10, 11, 11, 12, 12, 12, 11, 11, 10, 10, 10, 11};
    constexpr const char* kGlyph[16] = {
        "................", "................", "................", "....########....",
        "....########....", ".........###....", "........###.....", ".......###......",
        "......###.......", ".....###........", "....########....", "....########....",
        "................", "................", "................", "................",
    };
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            std::uint8_t* p = px.data() + (y * 16 + x) * 4;
            // Folding both coordinates into 0 to 7 lets one table serve all four corners. In row 0
            // the first 5 columns and the last 5 stay clear, so columns 5 to 10 are painted; row
            // 15 folds to row 0 and matches it.
            const int row = y < 8 ? y : 15 - y;
            const int col = x < 8 ? x : 15 - x;
            if (row < 8 && col < kCorner[row]) {
                continue;  // fully transparent
            }
            std::uint8_t r = 0x0b, g = 0x4a, b = 0x52;
            if (y == kWave[x] || y == kWave[x] + 1) {
                r = 0x22, g = 0xd3, b = 0xee;
            }
            // Tested after the wave so that the letter wins where they overlap: at column 4, row
            // 10 both apply and the pixel gets the letter's colour.
            if (kGlyph[y][x] == '#') {
                r = 0xec, g = 0xfe, b = 0xff;
            }
            p[0] = r, p[1] = g, p[2] = b, p[3] = 0xff;
        }
    }
    return px;
}

// Being constexpr, the drawing runs in the compiler, and an index outside one of its tables stops
// the build.
constexpr auto kIconPixels = make_icon();

}  // namespace

std::expected<SemVer, Error> parse_semver(std::string_view text) {
    SemVer out;
    auto rest = text;
    // The build part must be cut off before the dash is looked for, since it may hold dashes
    // itself: "1.2.3+a-b" has build "a-b" and no pre-release.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        out.build = std::string(rest.substr(plus + 1));
        if (!valid_identifiers(out.build)) {
            return std::unexpected(Error{"invalid version " + std::string(text)});
        }
        rest = rest.substr(0, plus);
    }
    // The first dash splits, so later ones stay in the pre-release: "1.0.0-a-b" gives "a-b".
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        out.pre_release = std::string(rest.substr(dash + 1));
        if (!valid_identifiers(out.pre_release)) {
            return std::unexpected(Error{"invalid version " + std::string(text)});
        }
        rest = rest.substr(0, dash);
    }
    std::optional<std::uint64_t> parts[3];
    for (int i = 0; i < 3; ++i) {
        auto dot = i < 2 ? rest.find('.') : rest.size();
        if (dot == std::string_view::npos) {
            return std::unexpected(Error{"invalid version " + std::string(text)});
        }
        parts[i] = parse_number(rest.substr(0, dot));
        rest = i < 2 ? rest.substr(dot + 1) : std::string_view{};
        if (!parts[i]) {
            return std::unexpected(Error{"invalid version " + std::string(text)});
        }
    }
    out.major = *parts[0];
    out.minor = *parts[1];
    out.patch = *parts[2];
    return out;
}

std::string policy_text(const std::vector<Directive>& directives) {
    std::string out;
    for (const auto& directive : directives) {
        if (!out.empty()) {
            out += "; ";
        }
        out += directive.name;
        for (const auto& source : directive.sources) {
            out += ' ';
            out += source;
        }
    }
    return out;
}

std::vector<Directive> production_directives() {
    return {
        {"default-src", {"'none'"}},
        {"script-src", {"'self'"}},
        {"style-src", {"'self'", "'unsafe-inline'"}},
        {"img-src", {"'self'", "data:"}},
        {"font-src", {"'self'", "data:"}},
        // The page reaches the shell through the web view's message handler, never over HTTP; an
        // http://*.localhost source would let it reach any server on the machine's port 80.
        {"connect-src", {"ipc:"}},
        {"object-src", {"'none'"}},
        {"frame-src", {"'none'"}},
        {"base-uri", {"'none'"}},
        {"form-action", {"'none'"}},
    };
}

std::vector<Directive> development_directives() {
    auto out = production_directives();
    // Replaces the sources of connect-src by position, so that entry must stay sixth in the
    // production list; a directive inserted before it would make this line overwrite another one.
    out[5].sources = {"'self'", "ws://127.0.0.1:5179", "ipc:"};
    return out;
}

Icon default_window_icon() {
    return {16, 16, kIconPixels};
}

}  // namespace zilvo::app_config

namespace zilvo::run {

std::expected<app_config::AppContext, app_config::Error> inner(assets::AssetTable table) {
    using namespace app_config;
    auto dev_url = url::Url::parse(kDevelopmentUrl);
    if (!dev_url) {
        return std::unexpected(Error{"invalid development URL"});
    }
    AppConfig config{
        .product_name = "ZILVO VPN",
        .version = "2.5.1",
        .identifier = "com.zilvo.vpn.desktop",
        .windows = {WindowConfig{}},
        .production_policy = policy_text(production_directives()),
        .development_policy = policy_text(development_directives()),
        .capabilities = {"default"},
        .development_url = std::move(*dev_url),
        .page_folder = "../dist",
        .bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.ico", "icons/icon.png"},
    };
    auto assets = std::make_shared<const assets::Assets>(table);
    // Parsed while config still owns the text, as config is moved into the result below. The
    // parsed version keeps its own strings, so that move does not affect it.
    auto version = parse_semver(config.version);
    if (!version) {
        return std::unexpected(version.error());
    }
    PackageInfo package{"ZILVO VPN", std::move(*version), "ZILVO VPN",
                        "Официальное приложение ZILVO VPN для Windows и Linux",
                        "zilvo_desktop_next"};
    return AppContext{
        .config = std::move(config),
        .package = std::move(package),
        .default_icon = default_window_icon(),
        .app_manifest = permissions::app_manifest(),
        .grants = permissions::resolved_grants(),
        .assets = std::move(assets),
    };
}

}  // namespace zilvo::run
