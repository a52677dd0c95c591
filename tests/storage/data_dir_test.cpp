#include "storage/data_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_env.hpp"

namespace zilvo::data_dir {
namespace {

using testing_support::TempEnv;

TEST(DataDir, RulesFollowTheEnvironment) {
    TempEnv env;
    env.set("APPDATA", "/a");
    env.set("HOME", "/h");
    env.set("USERPROFILE", "/u");
    EXPECT_EQ(with_fallbacks(), std::filesystem::path("/a/ZILVO VPN"));
    EXPECT_EQ(with_current_folder(), std::filesystem::path("/a/ZILVO VPN"));
    EXPECT_EQ(without_fallback(), std::filesystem::path("/a/ZILVO VPN"));

    env.unset("APPDATA");
    EXPECT_EQ(with_fallbacks(), std::filesystem::path("/h/.config/ZILVO VPN"));
    EXPECT_EQ(with_current_folder(), std::filesystem::path("./ZILVO VPN"));
    EXPECT_FALSE(without_fallback());

    env.unset("HOME");
    EXPECT_EQ(with_fallbacks(), std::filesystem::path("/u/.config/ZILVO VPN"));
    env.unset("USERPROFILE");
    EXPECT_EQ(with_fallbacks(), std::filesystem::path("./.config/ZILVO VPN"));

    // Presence alone decides: an empty APPDATA is still the base.
    env.set("APPDATA", "");
    EXPECT_EQ(with_fallbacks(), std::filesystem::path("ZILVO VPN"));
}

TEST(DataDir, AppdataDefaultsToXdgConfigThenHomeConfig) {
    TempEnv env;
    env.unset("APPDATA");
    env.set("XDG_CONFIG_HOME", "/xdg");
    ensure_appdata_set();
    EXPECT_STREQ(std::getenv("APPDATA"), "/xdg");

    env.unset("APPDATA");
    env.unset("XDG_CONFIG_HOME");
    env.set("HOME", "/home/u");
    ensure_appdata_set();
    EXPECT_STREQ(std::getenv("APPDATA"), "/home/u/.config");

    env.set("APPDATA", "/kept");
    ensure_appdata_set();
    EXPECT_STREQ(std::getenv("APPDATA"), "/kept");
}

TEST(DataDir, FoldersAreOwnerOnlyAndFilesAreWrittenWhole) {
    TempEnv env;
    const auto folder = env.data_folder() / "diagnostics";
    ASSERT_FALSE(create_private_folders(folder));
    struct stat info {};
    ASSERT_EQ(::stat(env.data_folder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    const auto file = folder / "f.json";
    ASSERT_FALSE(write_file(file, "a much longer first content"));
    ASSERT_FALSE(write_file(file, "short"));
    EXPECT_EQ(read_file(file), "short");
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A symbolic link planted at the file's name is not followed.
    const auto target = env.root() / "elsewhere";
    std::filesystem::create_symlink(target, folder / "link.json");
    EXPECT_TRUE(write_file(folder / "link.json", "x"));
    EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
}  // namespace zilvo::data_dir
