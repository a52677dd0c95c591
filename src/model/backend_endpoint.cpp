/*
 * Builds API addresses on kApiBase, ignoring the configured base: api_url parses the base through
 * backend_base_url, then joins the path, and a failure at either step comes back as prefixed text.
 */
#include "model/backend_endpoint.hpp"

namespace zilvo::backend_endpoint {

std::string normalize_backend_base_url(std::string_view) {
    return std::string(kApiBase);
}

std::expected<url::Url, std::string> backend_base_url(std::string_view) {
    auto base = url::Url::parse(kApiBase);
    if (!base) {
        return std::unexpected("invalid_backend_url: " + std::string(base.error().message()));
    }
    return *base;
}

std::expected<url::Url, std::string> api_url(std::string_view configured, std::string_view path) {
    auto base = backend_base_url(configured);
    if (!base) {
        return base;
    }
    // Under standard URL joining, two leading slashes would make the next segment a host, so
    // "//v1/a" is cut to "v1/a"; a path of slashes alone ends up empty.
    while (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    auto joined = base->join(path);
    if (!joined) {
        return std::unexpected("invalid_backend_endpoint: " +
                               std::string(joined.error().message()));
    }
    return *joined;
}

std::expected<url::Url, std::string> api_base_for_profile_link(const url::Url&,
                                                               std::string_view configured) {
    return backend_base_url(configured);
}

}  // namespace zilvo::backend_endpoint
