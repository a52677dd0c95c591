// The tunnel-mode readiness report the engine leaves in the diagnostics folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "engine/vpn_engine.hpp"
#include "vpn_engine_fixture.hpp"

namespace zilvo::vpn_engine {
namespace {

// Plants a link at the report's name, in a folder that others may read, then has the engine write
// its report there. The checks follow in that order: the link's target is untouched, the name now
// holds a real file with the expected opening lines, and both modes are private.
class ReadinessReport : public ::testing::Test, public testing::EngineFixture {};

std::string content_of(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

TEST_F(ReadinessReport, IsWrittenPrivatelyAndNeverThroughALinkAtItsName) {
    const auto folder = env.data_folder() / "diagnostics";
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0755);  // as an older version made it
    const auto outside = env.root() / "outside.txt";
    { std::ofstream(outside) << "the user's own"; }
    const auto report = folder / kReadinessReportName;
    std::filesystem::create_symlink(outside, report);

    const runtime_state::SelectedRoute route{"nl-1", "t-1", "vless", "vless"};
    ASSERT_TRUE(engine->write_network_diagnostics(
        route, VpnEngineError::platform("tunnel adapter did not come up")));

    EXPECT_EQ(content_of(outside), "the user's own");
    // symlink_status does not follow links, so a link still standing at the name fails here.
    ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(report)));
    EXPECT_TRUE(
        content_of(report).starts_with("=== ZILVO VPN Windows TUN readiness ===\n"
                                       "route=nl-1 transport=vless transport_id=t-1\n"))
        << content_of(report);
    struct stat info {};
    ASSERT_EQ(::stat(report.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The folder already existed with 0755, so 0700 shows that the write narrows an existing
    // folder and not only one it creates.
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace zilvo::vpn_engine
