#include "app/navigation.hpp"

namespace zilvo::navigation {

bool is_local_webview_navigation(const url::Url& url) {
    if (!url.username().empty() || !url.password().empty() || url.scheme().empty()) {
        return false;
    }
    // The page is served only at the custom scheme; the shell has no plain-http origin.
    return url.scheme() == kLocalScheme && url.hostname() == kLocalHost && !url.port();
}

bool is_local_webview_navigation(std::string_view url_text) {
    auto url = url::Url::parse(url_text);
    return url && is_local_webview_navigation(*url);
}

}  // namespace zilvo::navigation
