/*
 * Checks that the backend address stays fixed whether the configured text is empty, a foreign
 * address or no address at all, and that API paths and profile links end up on that same base.
 */
#include "model/backend_endpoint.hpp"

#include <gtest/gtest.h>

namespace zilvo::backend_endpoint {
namespace {

TEST(BackendEndpoint, AnyConfiguredBaseGivesTheFixedBase) {
    for (const char* configured : {"", "   ", "https://other.example", "https://app.zilvo.example/",
                                   "https://x/y//", "not a url"}) {
        // The normalized text has no slash at the end, while the parsed address writes its empty
        // path as "/".
        EXPECT_EQ(normalize_backend_base_url(configured), "https://app.zilvo.example");
        auto base = backend_base_url(configured);
        ASSERT_TRUE(base);
        EXPECT_EQ(base->href(), "https://app.zilvo.example/");
    }
}

TEST(BackendEndpoint, ApiPathsJoinWithOneSlash) {
    for (const char* path : {"/api/ping", "api/ping", "///api/ping"}) {
        auto address = api_url("https://evil.example", path);
        ASSERT_TRUE(address) << path;
        EXPECT_EQ(address->href(), "https://app.zilvo.example/api/ping") << path;
    }
    auto link = url::Url::parse("https://evil.example/sub/token");
    ASSERT_TRUE(link);
    EXPECT_EQ(api_base_for_profile_link(*link, "")->href(), "https://app.zilvo.example/");
}

}  // namespace
}  // namespace zilvo::backend_endpoint
