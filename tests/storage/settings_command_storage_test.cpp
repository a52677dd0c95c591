// A settings patch from the page whose file cannot be saved (a full disk, a read-only data folder)
// answers the page with the save's error, and the file on disk stays as it was.

#include <gtest/gtest.h>

#include "commands/command_fixture.hpp"
#include "platform/test_env.hpp"
#include "support/private_mount.hpp"

namespace zilvo::commands::testing {
namespace {

using private_mount::Obstacle;

TEST(SettingsCommandStorage, APatchThatCannotBeSavedAnswersWithTheErrorAndKeepsTheFile) {
    if (!private_mount::enter()) {
        return;
    }
    for (const auto obstacle : {Obstacle::NoRoom, Obstacle::ReadOnlyFileSystem}) {
        SCOPED_TRACE(private_mount::name(obstacle));
        AppFixture f;
        private_mount::Obstructed folder(f.env.data_folder(), obstacle);
        f.start();
        ASSERT_TRUE(f.call("settings_update", R"({"patch":{"language":"en"}})"));
        const auto file = f.env.data_folder() / "desktop-next-settings.json";
        const std::string earlier = platform::testing::read_file(file);
        folder.engage(f.env.data_folder(), earlier.size());
        ASSERT_FALSE(::testing::Test::HasFatalFailure());

        auto reply = f.call("settings_update", R"({"patch":{"language":"de"}})");
        ASSERT_FALSE(reply) << "the page was told the patch was saved: " << reply->dump();
        EXPECT_EQ(reply.error(), "settings io error: " + private_mount::error_text(obstacle));
        EXPECT_EQ(platform::testing::read_file(file), earlier);
        for (const auto& name : platform::testing::file_names(f.env.data_folder())) {
            EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
        }
    }
}

}  // namespace
}  // namespace zilvo::commands::testing
