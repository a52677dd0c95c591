#include "app/navigation.hpp"

#include <gtest/gtest.h>

namespace zilvo::navigation {
namespace {

TEST(Navigation, OnlyThePagesOwnOriginIsAllowed) {
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"zilvo://localhost/", true},
        {"zilvo://localhost", true},
        {"zilvo://localhost/settings?tab=1#x", true},
        {"zilvo://localhost:80/", false},
        {"zilvo://localhost:443/", false},
        {"zilvo://user@localhost/", false},
        {"zilvo://:secret@localhost/", false},
        {"zilvo://user:secret@localhost/", false},
        {"zilvo://other/", false},
        {"zilvo://localhost.evil.com/", false},
        {"zilvo:localhost", false},
        {"http://localhost/", false},
        {"http://app.localhost/", false},
        {"https://localhost/", false},
        {"https://zilvo.example/", false},
        {"about:blank", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"", false},
        {"not a url", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_local_webview_navigation(c.url), c.allowed) << c.url;
    }
}

}  // namespace
}  // namespace zilvo::navigation
