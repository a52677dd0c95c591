// The Windows version query against the system's own registry tool.

#include <gtest/gtest.h>

#include "platform/windows_version.hpp"

namespace zilvo::device_identity_service {
namespace {

TEST(WindowsVersionQuery, ReadsTheCurrentVersionKeyThroughTheRegistryTool) {
    auto output = query_windows_version();
    ASSERT_TRUE(output) << output.error();
    EXPECT_NE(output->find("CurrentBuild"), std::string::npos) << *output;
    const std::string text = windows_version_text(*output);
    // The test prefix is set to Windows 10 (scripts/wine-tests).
    EXPECT_TRUE(text.starts_with("Windows 10")) << text << "\n" << *output;
}

TEST(WindowsVersionQuery, TheCacheRunsTheQueryOnce) {
    OsVersionCache cache;
    int runs = 0;
    const VersionQuery query = [&]() -> std::expected<std::string, std::string> {
        ++runs;
        return query_windows_version();
    };
    const std::string first = cache.get(query);
    EXPECT_EQ(cache.get(query), first);
    EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace zilvo::device_identity_service
