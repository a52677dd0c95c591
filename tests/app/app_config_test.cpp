/*
 * Pins the application's fixed configuration, its content policies, the default icon and the
 * version parser to exact values, so an intended change of one of these has to be made here too.
 * The configuration tests build a context from an empty asset table, which is enough because they
 * read no page. Policies are compared once as finished text and once as directive lists, the form
 * in which single sources can be examined.
 */
#include "app/app_config.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace zilvo::app_config {
namespace {

TEST(AppConfig, ContextHoldsTheFixedConfiguration) {
    auto context = run::inner(assets::AssetTable{});
    ASSERT_TRUE(context) << context.error().display();
    const auto& config = context->config;
    EXPECT_EQ(config.product_name, "ZILVO VPN");
    EXPECT_EQ(config.version, "2.5.1");
    // Asserted rather than expected, because the next line indexes the first window.
    ASSERT_EQ(config.windows.size(), 1u);
    const auto& window = config.windows[0];
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.title, "ZILVO VPN");
    EXPECT_EQ(std::pair(window.width, window.height), std::pair(1280, 720));
    EXPECT_EQ(std::pair(window.min_width, window.min_height), std::pair(800, 560));
    EXPECT_FALSE(window.decorations);
    EXPECT_FALSE(window.create_at_start);
    EXPECT_EQ(config.capabilities, std::vector<std::string>{"default"});
    EXPECT_EQ(config.development_url.href(), "http://127.0.0.1:5179/");
    EXPECT_EQ(config.bundle_icons.size(), 5u);

    EXPECT_EQ(context->package.version, (SemVer{2, 5, 1, "", ""}));
    EXPECT_EQ(context->package.package_name, "zilvo_desktop_next");
    EXPECT_EQ(context->app_manifest.size(), 44u);
    EXPECT_EQ(context->grants.size(), 33u);
    ASSERT_TRUE(context->assets);
}

// Whole texts are compared, so the order of directives and the separators count as well. The two
// policies differ only in `connect-src`, where development adds 'self' and the local web socket on
// port 5179.
TEST(AppConfig, PoliciesInTheirOrder) {
    auto context = run::inner(assets::AssetTable{});
    ASSERT_TRUE(context);
    EXPECT_EQ(context->config.production_policy,
              "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
              "img-src 'self' data:; font-src 'self' data:; connect-src ipc:; object-src 'none'; "
              "frame-src 'none'; base-uri 'none'; form-action 'none'");
    EXPECT_EQ(context->config.development_policy,
              "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
              "img-src 'self' data:; font-src 'self' data:; connect-src 'self' "
              "ws://127.0.0.1:5179 ipc:; object-src 'none'; frame-src 'none'; base-uri 'none'; "
              "form-action 'none'");
}

// The page talks to the shell through the message handler only; any http source under
// "localhost" would let it reach whatever listens on the machine's port 80.
TEST(AppConfig, ConnectSourcesNameNoHttpOrigin) {
    for (const auto& directives : {production_directives(), development_directives()}) {
        auto connect = std::find_if(directives.begin(), directives.end(),
                                    [](const Directive& d) { return d.name == "connect-src"; });
        // A policy without `connect-src` must fail here; otherwise the loop below would have
        // nothing valid to read.
        ASSERT_NE(connect, directives.end());
        for (const auto& source : connect->sources) {
            EXPECT_FALSE(source.starts_with("http:") || source.starts_with("https:")) << source;
            EXPECT_EQ(source.find("localhost"), std::string::npos) << source;
        }
    }
}

TEST(AppConfig, DefaultIconIsARoundedSquare) {
    auto icon = default_window_icon();
    ASSERT_EQ(icon.width, 16);
    ASSERT_EQ(icon.height, 16);
    ASSERT_EQ(icon.rgba.size(), 1024u);
    int transparent = 0;
    // Each pixel takes four bytes with alpha last, so the walk starts at 3 and steps by 4 over 16
    // * 16 * 4 = 1024 bytes. Alpha is either 0 or 0xff, with no soft edge.
    for (std::size_t i = 3; i < icon.rgba.size(); i += 4) {
        if (icon.rgba[i] == 0) {
            ++transparent;
        } else {
            EXPECT_EQ(icon.rgba[i], 0xff);
        }
    }
    // 64 of the 256 pixels are clear, which leaves 192 opaque.
    EXPECT_EQ(transparent, 64);
    EXPECT_EQ(icon.rgba[3], 0);                        // top-left corner
    // Row 8, column 8 is pixel 136, whose alpha byte is at 136 * 4 + 3 = 547.
    EXPECT_EQ(icon.rgba[(8 * 16 + 8) * 4 + 3], 0xff);  // centre
}

// The refused texts cover a missing and a fourth part, a leading zero, a letter in place of a
// number, an empty pre-release after "-", an empty identifier between two dots and the empty text.
// Their `version` column is never compared.
TEST(AppConfig, SemanticVersions) {
    struct Case {
        const char* text;
        bool ok;
        SemVer version;
    } cases[] = {
        {"2.5.1", true, {2, 5, 1, "", ""}},
        {"1.0.0-rc.1+build.5", true, {1, 0, 0, "rc.1", "build.5"}},
        {"0.0.0", true, {0, 0, 0, "", ""}},
        {"2.5", false, {}},
        {"2.5.1.0", false, {}},
        {"02.5.1", false, {}},
        {"2.5.x", false, {}},
        {"2.5.1-", false, {}},
        {"2.5.1+a..b", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_semver(c.text);
        EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
        if (parsed && c.ok) {
            EXPECT_EQ(*parsed, c.version) << c.text;
        }
    }
}

}  // namespace
}  // namespace zilvo::app_config
