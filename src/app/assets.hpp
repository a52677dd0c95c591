#pragma once

// The page's files, brotli-compressed and built into the program, and how the window shell
// answers the web view's requests for them. Nothing of the page is read from disk.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zilvo::assets {

struct StoredAsset {
    std::string_view path;                     // absolute: "/index.html", "/assets/index-<hash>.js"
    std::span<const std::uint8_t> compressed;  // one brotli stream
};

// Inline-script hashes of one HTML document, as lower-case hex SHA-256 digests.
struct HtmlScriptHashes {
    std::string_view path;
    std::span<const std::string_view> sha256_hex;
};

struct AssetTable {
    std::span<const StoredAsset> entries;
    std::span<const std::string_view> script_sha256_hex;  // of the page's script files
    std::span<const HtmlScriptHashes> html;
};

// The table generated from the page's build output when the program was built; empty when the
// page was not built.
AssetTable embedded_table();

// "'sha256-<standard Base64 with padding>'" for a hex SHA-256 digest, or nothing for a malformed
// one.
std::optional<std::string> policy_source_from_sha256_hex(std::string_view hex);

// The shared, read-only holder of a table. Lookups may run on any thread.
class Assets {
  public:
    explicit Assets(AssetTable table);

    // The decompressed bytes of the entry whose path is exactly `path`; nothing when there is none
    // or its stream does not decompress. No case folding, no trimming, no slash repair.
    std::optional<std::string> get(std::string_view path) const;

    std::span<const StoredAsset> entries() const { return table_.entries; }
    // Policy sources ("'sha256-...'") of the page's scripts.
    const std::vector<std::string>& global_script_hashes() const { return global_hashes_; }
    // Policy sources of the inline scripts of the document at `path`; empty when none.
    std::vector<std::string> html_script_hashes(std::string_view path) const;

  private:
    AssetTable table_;
    std::vector<std::size_t> order_;  // indexes of entries sorted by path bytes
    std::vector<std::string> global_hashes_;
};

// Decompresses one brotli stream; nothing when it is not a complete, valid stream.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> stream);

// The request path as the shell looks it up: percent-decoded, without a trailing "/", with a
// leading "/"; the root becomes "/index.html".
std::string normalize_request_path(std::string_view raw_path);

// Content type of a file by its extension.
std::string_view content_type_for(std::string_view path);

struct Response {
    std::string path;  // the entry that answered
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // Content-Type always first
};

// Answers a request of the web view for `raw_path` at the local origin: the path itself, then
// with ".html", then with "/index.html", finally "/index.html". HTML answers carry
// `policy_with_script_hashes(production_policy, ...)` as their content-security policy. Nothing
// only when not even "/index.html" exists.
std::optional<Response> serve(const Assets& assets, std::string_view raw_path,
                              std::string_view production_policy);

// `policy` with `sources` appended to its script-src directive (added when it has none).
std::string policy_with_script_hashes(std::string_view policy,
                                      const std::vector<std::string>& sources);

}  // namespace zilvo::assets
