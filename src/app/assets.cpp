/*
 * Turns a request path into a ready answer from the packed page files. `serve` drives the rest: it
 * normalizes the path, tries candidate entries through `Assets::get`, and gives HTML a policy
 * listing its script hashes. The `Assets` constructor sorts and converts once; afterwards the
 * object is only read, so lookups need no lock. The table holds views, so the storage behind it
 * must outlive the `Assets`.
 */
#include "app/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "support/crypto.hpp"
#include "support/text.hpp"

namespace zilvo::assets {

// A SHA-256 digest has 32 bytes: 64 hex digits go in, 44 Base64 characters come out between the
// quotes. Callers skip a refused digest and keep the others.
std::optional<std::string> policy_source_from_sha256_hex(std::string_view hex) {
    auto digest = crypto::hex_decode(hex);
    if (!digest || digest->size() != 32) {
        return std::nullopt;
    }
    return "'sha256-" + crypto::base64_encode(std::span<const std::uint8_t>(*digest)) + "'";
}

Assets::Assets(AssetTable table) : table_(table) {
    order_.reserve(table_.entries.size());
    for (std::size_t i = 0; i < table_.entries.size(); ++i) {
        order_.push_back(i);
    }
    // Sorts indexes because the entries are a read-only view. `get` must search with this same
    // comparison, or its binary search would miss entries that exist.
    std::sort(order_.begin(), order_.end(), [this](std::size_t a, std::size_t b) {
        return table_.entries[a].path < table_.entries[b].path;
    });
    for (auto hex : table_.script_sha256_hex) {
        if (auto source = policy_source_from_sha256_hex(hex)) {
            global_hashes_.push_back(std::move(*source));
        }
    }
}

std::optional<std::string> Assets::get(std::string_view path) const {
    auto it = std::lower_bound(order_.begin(), order_.end(), path, [this](std::size_t i, auto key) {
        return table_.entries[i].path < key;
    });
    // The search yields the first path not less than the key, which may be another path: "/b"
    // among "/a" and "/c" lands on "/c".
    if (it == order_.end() || table_.entries[*it].path != path) {
        return std::nullopt;
    }
    return brotli_decompress(table_.entries[*it].compressed);
}

std::vector<std::string> Assets::html_script_hashes(std::string_view path) const {
    std::vector<std::string> out;
    for (const auto& html : table_.html) {
        if (html.path != path) {
            continue;
        }
        for (auto hex : html.sha256_hex) {
            if (auto source = policy_source_from_sha256_hex(hex)) {
                out.push_back(std::move(*source));
            }
        }
    }
    return out;
}

std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> stream) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) {
        return std::nullopt;
    }
    std::string out;
    const std::uint8_t* next_in = stream.data();
    std::size_t available_in = stream.size();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // All input is handed over at once, so a decoder asking for more input means a cut-off stream
    // and ends the loop. A 100000-byte file takes two passes, 65536 bytes and then 34464.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::uint8_t buffer[65536];
        std::uint8_t* next_out = buffer;
        std::size_t available_out = sizeof buffer;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                               &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    // Trailing bytes after the stream's end mean a damaged entry as much as a short stream does.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) {
        return std::nullopt;
    }
    return out;
}

std::string normalize_request_path(std::string_view raw_path) {
    // Decoding comes before trimming, so an encoded trailing slash goes too: "settings%2F" ends as
    // "/settings", while "/" and "//" become the index page.
    std::string path = text::percent_decode(raw_path);
    while (!path.empty() && path.back() == '/') {
        path.pop_back();
    }
    if (path.empty()) {
        return "/index.html";
    }
    if (path.front() != '/') {
        path.insert(path.begin(), '/');
    }
    return path;
}

std::string_view content_type_for(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html"},   {".js", "text/javascript"},    {".mjs", "text/javascript"},
        {".css", "text/css"},     {".json", "application/json"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},    {".webp", "image/webp"},       {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},  {".gif", "image/gif"},         {".ico", "image/x-icon"},
        {".woff2", "font/woff2"}, {".woff", "font/woff"},        {".txt", "text/plain"},
    };
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    for (auto [extension, type] : kTypes) {
        // The name must be longer than the extension, so a file called just ".html" gets the
        // fallback type. The comparison is case-sensitive.
        if (name.size() > extension.size() && name.ends_with(extension)) {
            return type;
        }
    }
    return "application/octet-stream";
}

std::string policy_with_script_hashes(std::string_view policy,
                                      const std::vector<std::string>& sources) {
    std::string extra;
    for (const auto& source : sources) {
        extra += ' ';
        extra += source;
    }
    std::string out;
    bool found = false;
    std::size_t start = 0;
    // `<=` lets an empty last directive through, which keeps a trailing ";" in the result. The
    // final pass sets `start` to one past the size and so ends the loop.
    while (start <= policy.size()) {
        auto end = policy.find(';', start);
        if (end == std::string_view::npos) {
            end = policy.size();
        }
        auto directive = policy.substr(start, end - start);
        auto trimmed = directive;
        while (!trimmed.empty() && trimmed.front() == ' ') {
            trimmed.remove_prefix(1);
        }
        if (!out.empty()) {
            out += ';';
        }
        out += directive;
        // The blank in the prefix keeps "script-src-elem" from matching. Only the first script-src
        // is extended, as browsers ignore a repeated directive.
        if (!found && (trimmed == "script-src" || trimmed.starts_with("script-src "))) {
            out += extra;
            found = true;
        }
        start = end + 1;
    }
    // A new script-src replaces default-src for scripts, so 'self' is named to let the page's own
    // script files load.
    if (!found && !sources.empty()) {
        out += "; script-src 'self'" + extra;
    }
    return out;
}

std::optional<Response> serve(const Assets& assets, std::string_view raw_path,
                              std::string_view production_policy) {
    const std::string path = normalize_request_path(raw_path);
    // "/account" tries "/account", "/account.html", "/account/index.html" and then "/index.html".
    // An entry that fails to decompress is passed over like an absent one.
    const std::string candidates[] = {path, path + ".html", path + "/index.html", "/index.html"};
    for (const auto& candidate : candidates) {
        auto body = assets.get(candidate);
        if (!body) {
            continue;
        }
        Response response{candidate, std::move(*body), {}};
        // Type and hashes follow the entry that answered, not the request: a missing "/x.png"
        // answered by the index page is sent as HTML with that page's policy.
        const auto type = content_type_for(candidate);
        response.headers.emplace_back("Content-Type", std::string(type));
        if (type == "text/html") {
            auto sources = assets.global_script_hashes();
            auto own = assets.html_script_hashes(candidate);
            sources.insert(sources.end(), own.begin(), own.end());
            response.headers.emplace_back("Content-Security-Policy",
                                          policy_with_script_hashes(production_policy, sources));
        }
        return response;
    }
    return std::nullopt;
}

}  // namespace zilvo::assets
