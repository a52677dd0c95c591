// Every command the page may call has a handler once the application has registered its commands.

#include "app/permissions.hpp"
#include "command_fixture.hpp"

namespace zilvo::commands::testing {
namespace {

struct Registration : ::testing::Test, AppFixture {};

TEST_F(Registration, EveryPageCommandHasAHandler) {
    start();
    for (std::string_view name : permissions::kAppCommands) {
        EXPECT_TRUE(commands.has_handler(name)) << name;
    }
}

}  // namespace
}  // namespace zilvo::commands::testing
