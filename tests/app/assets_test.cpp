/*
 * Tests how packed page files are found, unpacked and answered with headers, first on a small
 * hand-made table and finally on the embedded one. `Fixture` supplies the small table; lookups go
 * straight to `get`, while `serve` is given raw request paths and a policy, and its answer shows
 * which entry was chosen and what was added to the policy. Script hashes are computed again from
 * the plain text, so the tables are checked against the content and not against themselves.
 */
#include "app/assets.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "support/crypto.hpp"

namespace zilvo::assets {
namespace {

// brotli -q 11 of "<!doctype html><p>hi</p>" and of "console.log(1);"
constexpr std::uint8_t kHtml[] = {0xa1, 0xb8, 0x00, 0xc0, 0x6f, 0xa4, 0x4c, 0x5d,
                                  0x9f, 0x92, 0x07, 0x0d, 0xae, 0x7c, 0xd2, 0x4a,
                                  0x15, 0x61, 0x0a, 0x83, 0x64, 0x86, 0xf5, 0x00};
constexpr std::uint8_t kScript[] = {0x21, 0x38, 0x00, 0x04, 0x63, 0x6f, 0x6e, 0x73, 0x6f, 0x6c,
                                    0x65, 0x2e, 0x6c, 0x6f, 0x67, 0x28, 0x31, 0x29, 0x3b, 0x03};
// The first seven bytes of `kScript`, so the stream breaks off before its end.
constexpr std::uint8_t kTruncated[] = {0x21, 0x38, 0x00, 0x04, 0x63, 0x6f, 0x6e};
constexpr std::uint8_t kTrailing[] = {0x3f, 0x00};

// Member order matters: `hexes` views the text in `script_hex`, and `assets` is built from the
// three arrays, so each must be declared after what it uses. Use a fixture where it was made; the
// view in a copy would still point into the source's string.
struct Fixture {
    std::string script_hex = crypto::sha256_hex(std::string_view("console.log(1);"));
    std::array<std::string_view, 1> hexes{script_hex};
    std::array<StoredAsset, 5> entries{{
        {"/index.html", kHtml},
        {"/assets/index-AbC_1-xy.js", kScript},
        {"/about.html", kHtml},
        {"/docs/index.html", kHtml},
        {"/assets/broken-00000000.css", kTruncated},
    }};
    // The page has no inline script hashes of its own, so only the global script hash can show up
    // in its policy.
    std::array<HtmlScriptHashes, 1> html{{{"/index.html", {}}}};
    Assets assets{AssetTable{entries, hexes, html}};
};

// `get` does no normalising: a missing slash, other letter case, a trailing space or a doubled
// slash all miss. An entry that is in the table but cannot be unpacked also counts as not found.
TEST(Assets, LookupIsExactByteForByte) {
    Fixture f;
    struct Case {
        std::string_view path;
        bool found;
    } cases[] = {
        {"/index.html", true},   {"/assets/index-AbC_1-xy.js", true},
        {"index.html", false},   {"/INDEX.HTML", false},
        {"/assets/", false},     {"/index.html ", false},
        {"//index.html", false}, {"/assets/broken-00000000.css", false},  // does not decompress
    };
    for (const auto& c : cases) {
        EXPECT_EQ(f.assets.get(c.path).has_value(), c.found) << c.path;
    }
    EXPECT_EQ(f.assets.get("/index.html"), "<!doctype html><p>hi</p>");
    EXPECT_EQ(f.assets.get("/assets/index-AbC_1-xy.js"), "console.log(1);");
}

TEST(Assets, BrotliRejectsDamagedStreams) {
    // The first byte alone is a complete stream with empty output, so empty text is a success and
    // differs from a failure. No input at all is a failure.
    EXPECT_EQ(brotli_decompress(std::span<const std::uint8_t>(kTrailing, 1)), "");
    EXPECT_FALSE(brotli_decompress(kTrailing).has_value());  // bytes after the stream's end
    EXPECT_FALSE(brotli_decompress(kTruncated).has_value());
    EXPECT_FALSE(brotli_decompress({}).has_value());
}

// Covers the empty path and bare slashes becoming the page, a trailing slash dropped, a percent
// escape decoded and a missing leading slash added.
TEST(Assets, RequestPathsAreNormalised) {
    struct Case {
        std::string_view raw, normalized;
    } cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"//", "/index.html"},
        {"/settings/", "/settings"},
        {"/a%20b.png", "/a b.png"},
        {"index.html", "/index.html"},
        {"/assets/x.js", "/assets/x.js"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_request_path(c.raw), c.normalized) << c.raw;
    }
}

// A path without an entry is also tried with an ending: "/about" finds "/about.html", and "/docs/"
// becomes "/docs" and finds "/docs/index.html". What still finds nothing, or finds an entry that
// does not unpack, gets the main page.
TEST(Assets, ServingFallsBackToThePage) {
    Fixture f;
    struct Case {
        std::string_view raw, served;
    } cases[] = {
        {"/", "/index.html"},
        {"/settings", "/index.html"},
        {"/about", "/about.html"},
        {"/docs/", "/docs/index.html"},
        {"/assets/index-AbC_1-xy.js", "/assets/index-AbC_1-xy.js"},
        {"/assets/broken-00000000.css", "/index.html"},
    };
    for (const auto& c : cases) {
        auto response = serve(f.assets, c.raw, "default-src 'none'");
        ASSERT_TRUE(response) << c.raw;
        EXPECT_EQ(response->path, c.served) << c.raw;
    }
    // Without a main page there is nothing to fall back to, so even "/" has no answer.
    Assets empty{AssetTable{}};
    EXPECT_FALSE(serve(empty, "/", "default-src 'none'"));
}

TEST(Assets, HtmlAnswersCarryThePolicyWithTheScriptHash) {
    Fixture f;
    const auto digest = crypto::sha256(std::string_view("console.log(1);"));
    // Policies name a hash in Base64 while the table stores hex, so the digest is built
    // independently here. Its 32 bytes become 44 characters; with 8 for the opening quote and
    // "sha256-" and 1 for the closing quote that makes 53.
    const std::string source =
        "'sha256-" + crypto::base64_encode(std::span<const std::uint8_t>(digest)) + "'";
    ASSERT_EQ(f.assets.global_script_hashes(), std::vector<std::string>{source});
    EXPECT_EQ(source.size(), 53u);

    // `script-src` stands in the middle on purpose: the hash must join that directive and not the
    // end of the policy.
    auto page = serve(f.assets, "/", "default-src 'none'; script-src 'self'; object-src 'none'");
    ASSERT_TRUE(page);
    ASSERT_EQ(page->headers.size(), 2u);
    EXPECT_EQ(page->headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/html"}));
    EXPECT_EQ(page->headers[1].first, "Content-Security-Policy");
    EXPECT_EQ(page->headers[1].second,
              "default-src 'none'; script-src 'self' " + source + "; object-src 'none'");

    auto script = serve(f.assets, "/assets/index-AbC_1-xy.js", "default-src 'none'");
    ASSERT_TRUE(script);
    // The policy header goes on HTML answers only; a script carries just its type.
    ASSERT_EQ(script->headers.size(), 1u);
    EXPECT_EQ(script->headers[0].second, "text/javascript");
}

// The last two cases have no extension: ".png" is a name that starts with a dot, and "png" has no
// dot at all.
TEST(Assets, ContentTypesFollowTheExtension) {
    struct Case {
        std::string_view path, type;
    } cases[] = {
        {"/index.html", "text/html"},
        {"/a/x.js", "text/javascript"},
        {"/a/x.css", "text/css"},
        {"/a/x.svg", "image/svg+xml"},
        {"/a/x.png", "image/png"},
        {"/a/x.webp", "image/webp"},
        {"/a/.png", "application/octet-stream"},
        {"/a/png", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
    }
}

// A missing `script-src` is added with 'self' ahead of the hash, since a hash alone would shut out
// the page's own files. With no hashes the policy stays as it was.
TEST(Assets, PolicyWithoutScriptSrcGetsOne) {
    EXPECT_EQ(policy_with_script_hashes("default-src 'none'", {"'sha256-x'"}),
              "default-src 'none'; script-src 'self' 'sha256-x'");
    EXPECT_EQ(policy_with_script_hashes("default-src 'none'", {}), "default-src 'none'");
    // `script-src-elem` begins with the same letters, so the directive must be matched by its
    // whole name.
    EXPECT_EQ(policy_with_script_hashes("script-src-elem 'self'; script-src 'self'", {"'h'"}),
              "script-src-elem 'self'; script-src 'self' 'h'");
}

// The table built from the page's build output.
TEST(Assets, EmbeddedPageIsComplete) {
    Assets assets{embedded_table()};
    ASSERT_FALSE(assets.entries().empty());
    for (const auto& entry : assets.entries()) {
        EXPECT_TRUE(entry.path.starts_with("/")) << entry.path;
        // A lookup unpacks the entry, so this also proves that every embedded stream is intact.
        EXPECT_TRUE(assets.get(entry.path).has_value()) << entry.path;
    }
    auto page = assets.get("/index.html");
    ASSERT_TRUE(page);
    EXPECT_NE(page->find("<div id=\"root\"></div>"), std::string::npos);

    // The page's script is the one named in the document, and the hash is of its served bytes.
    auto at = page->find("src=\"/assets/index-");
    ASSERT_NE(at, std::string::npos);
    // Skips the five characters of `src="`, leaving `at` on the path's first slash; the path then
    // runs up to the closing quote.
    at += 5;
    auto script_path = page->substr(at, page->find('"', at) - at);
    auto script = assets.get(script_path);
    ASSERT_TRUE(script) << script_path;
    const auto digest = crypto::sha256(std::string_view(*script));
    const std::string source =
        "'sha256-" + crypto::base64_encode(std::span<const std::uint8_t>(digest)) + "'";
    // Equality with a one-element list also means that a second hashed script in the table fails
    // the test.
    EXPECT_EQ(assets.global_script_hashes(), std::vector<std::string>{source});

    // Each inline script of the document runs under the hash of its exact text. The page keeps
    // none: nothing of it runs before the app has rendered.
    std::vector<std::string> inline_sources;
    // The exact tag "<script>" is eight characters long and matches only scripts without
    // attributes, so the one loaded by `src` is passed over.
    for (auto open = page->find("<script>"); open != std::string::npos;
         open = page->find("<script>", open + 1)) {
        const auto start = open + 8;
        const auto text =
            std::string_view(*page).substr(start, page->find("</script>", start) - start);
        const auto hash = crypto::sha256(text);
        inline_sources.push_back("'sha256-" +
                                 crypto::base64_encode(std::span<const std::uint8_t>(hash)) + "'");
    }
    EXPECT_TRUE(inline_sources.empty());
    // The table's list must match what the document holds, so here it has to be empty too.
    EXPECT_EQ(assets.html_script_hashes("/index.html"), inline_sources);
}

}  // namespace
}  // namespace zilvo::assets
