#include "storage/data_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "support/file_shapes.hpp"
#include "support/temp_env.hpp"

namespace zilvo::data_dir {
namespace {

using testing_support::FileShape;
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

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::string content_of(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

TEST(DataDir, AFolderOfTheClientFoundOpenToOthersIsMadePrivateAndALinkIsNotFollowed) {
    TempEnv env;
    // Left 0755 by an older version or by a library that made it first.
    const auto folder = env.data_folder() / "diagnostics";
    std::filesystem::create_directories(folder);
    ::chmod(env.data_folder().c_str(), 0755);
    ::chmod(folder.c_str(), 0755);
    ASSERT_FALSE(create_private_folders(folder));
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(env.data_folder()), 0755u) << "only the folder asked for is the client's";

    // A shared folder (the desktop's autostart folder) is left as it is.
    const auto shared = env.root() / "shared";
    std::filesystem::create_directories(shared);
    ::chmod(shared.c_str(), 0755);
    ASSERT_FALSE(create_folders(shared / "new"));
    EXPECT_EQ(mode_of(shared), 0755u);
    EXPECT_EQ(mode_of(shared / "new"), 0700u);
}

// What each way of opening does with what it finds at the name: a file of the user's (wider
// permissions), a link to a file outside, a pipe.
struct OpenCase {
    const char* name;
    OpenMode mode;
    const char* found;      // "file", "link", "pipe"
    bool opens;             // else an error
    const char* afterward;  // what the name holds after a write of "new": a file's content, or
                            // "link" / "pipe" when left in place
};

class PrivateOpen : public ::testing::TestWithParam<OpenCase> {};

TEST_P(PrivateOpen, NeverWritesThroughALinkNorWaitsOnAPipe) {
    const auto& c = GetParam();
    TempEnv env;
    const auto outside = env.root() / "outside.txt";
    { std::ofstream(outside) << "the user's own"; }
    const mode_t outside_mode = mode_of(outside);
    const auto path = env.root() / "xray-latest.log";
    const std::string found = c.found;
    if (found == "file") {
        { std::ofstream(path) << "an earlier, longer content"; }
        ::chmod(path.c_str(), 0644);
    } else if (found == "link") {
        std::filesystem::create_symlink(outside, path);
    } else {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    auto fd = open_private_file(path, c.mode);
    ASSERT_EQ(fd.has_value(), c.opens) << (fd ? "" : fd.error().message());
    if (fd) {
        ASSERT_EQ(::write(*fd, "new", 3), 3);
        ::close(*fd);
        EXPECT_EQ(mode_of(path), 0600u);
    }
    const std::string afterward = c.afterward;
    if (afterward == "link") {
        EXPECT_TRUE(std::filesystem::is_symlink(path));
    } else if (afterward == "pipe") {
        EXPECT_TRUE(std::filesystem::is_fifo(std::filesystem::symlink_status(path)));
    } else {
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
        EXPECT_EQ(content_of(path), afterward);
    }
    EXPECT_EQ(content_of(outside), "the user's own");
    EXPECT_EQ(mode_of(outside), outside_mode);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PrivateOpen,
    ::testing::Values(OpenCase{"truncate_file", OpenMode::Truncate, "file", true, "new"},
                      OpenCase{"truncate_link", OpenMode::Truncate, "link", false, "link"},
                      OpenCase{"truncate_pipe", OpenMode::Truncate, "pipe", false, "pipe"},
                      OpenCase{"exclusive_file", OpenMode::Exclusive, "file", false,
                               "an earlier, longer content"},
                      OpenCase{"exclusive_link", OpenMode::Exclusive, "link", false, "link"},
                      OpenCase{"replace_file", OpenMode::Replace, "file", true, "new"},
                      OpenCase{"replace_link", OpenMode::Replace, "link", true, "new"},
                      OpenCase{"replace_pipe", OpenMode::Replace, "pipe", true, "new"}),
    [](const auto& info) { return std::string(info.param.name); });

// What the one reader answers for each shape of thing at the name.
struct ReadCase {
    FileShape shape;
    ReadProblem problem;
    const char* reason;  // part of the text for the log
};

class RegularRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(RegularRead, AnswersAtOnceWithoutThrowingAndTellsMissingFromUnusable) {
    const auto& c = GetParam();
    TempEnv env;
    constexpr std::size_t kLimit = 1024;
    const auto path = env.data_folder() / "desktop-next-settings.json";
    const auto outside = env.root() / "outside.json";
    testing_support::plant_shape(c.shape, path, 64 * kLimit, outside);
    testing_support::WithoutFileOverride no_override;
    if (c.shape == FileShape::Unreadable && !no_override.active()) {
        GTEST_SKIP() << "this process reads every file whatever its permissions";
    }
    const auto read = read_regular_file(path, kLimit);
    ASSERT_FALSE(read.has_value()) << *read;
    EXPECT_EQ(read.error().problem, c.problem);
    EXPECT_NE(read.error().reason.find(c.reason), std::string::npos) << read.error().reason;
    EXPECT_FALSE(read_file(path, kLimit));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RegularRead,
    ::testing::Values(ReadCase{FileShape::Directory, ReadProblem::Unusable, "directory"},
                      ReadCase{FileShape::Fifo, ReadProblem::Unusable, "FIFO"},
                      ReadCase{FileShape::Link, ReadProblem::Unusable, "link"},
                      ReadCase{FileShape::Unreadable, ReadProblem::Unusable, "ermission"},
                      ReadCase{FileShape::Oversized, ReadProblem::Unusable, "larger than 1024"}),
    [](const auto& info) { return std::string(testing_support::shape_name(info.param.shape)); });

TEST(RegularRead, ReadsAFileUpToItsLimitAndNothingThatIsNotThere) {
    TempEnv env;
    const auto path = env.root() / "f.json";
    const auto missing = read_regular_file(path, 16);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().problem, ReadProblem::Missing);
    // Beneath a file, where no folder is, nothing can be either.
    { std::ofstream(path) << "0123456789abcdef"; }
    const auto beneath = read_regular_file(path / "below", 16);
    ASSERT_FALSE(beneath);
    EXPECT_EQ(beneath.error().problem, ReadProblem::Missing);

    EXPECT_EQ(read_regular_file(path, 16), "0123456789abcdef");
    EXPECT_EQ(read_regular_file(path, 17), "0123456789abcdef");
    const auto over = read_regular_file(path, 15);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().problem, ReadProblem::Unusable);
    { std::ofstream(path, std::ios::trunc); }
    EXPECT_EQ(read_regular_file(path, 0), "");
}

// A link where the client keeps a private folder (the secret key's, the web view's, the runtime
// folder): what it leads to decides.
struct LinkedFolderCase {
    const char* name;
    bool others_own_it;  // the folder the link leads to belongs to another user
    bool accepted;
    mode_t afterward;  // the mode of the folder the link leads to
};

class LinkedFolder : public ::testing::TestWithParam<LinkedFolderCase> {};

TEST_P(LinkedFolder, IsTheFolderOnlyWhenItLeadsToTheUsersOwnWhichIsThenMadePrivate) {
    const auto& c = GetParam();
    TempEnv env;
    const auto outside = env.root() / "outside";
    std::filesystem::create_directories(outside);
    ::chmod(outside.c_str(), 0755);
    if (c.others_own_it && (::geteuid() != 0 || ::chown(outside.c_str(), 65534, 65534) != 0)) {
        GTEST_SKIP() << "only root can give a folder to another user here";
    }
    const auto folder = env.root() / "xdg-data" / "zilvo-vpn";
    std::filesystem::create_directories(folder.parent_path());
    std::filesystem::create_directory_symlink(outside, folder);
    const auto error = create_private_folders(folder);
    EXPECT_EQ(!error, c.accepted) << error.message();
    if (!c.accepted) {
        EXPECT_EQ(error.message(),
                  "a link in place of a private folder leads to a folder of another user");
    }
    EXPECT_EQ(mode_of(outside), c.afterward);
    EXPECT_TRUE(std::filesystem::is_symlink(folder)) << "the user's link stays";
}

INSTANTIATE_TEST_SUITE_P(Table, LinkedFolder,
                         ::testing::Values(LinkedFolderCase{"own_folder", false, true, 0700},
                                           LinkedFolderCase{"other_users_folder", true, false,
                                                            0755}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each shape moves aside whole, under a name of its own, and a second set-aside keeps the first.
class SetAside : public ::testing::TestWithParam<FileShape> {};

TEST_P(SetAside, MovesWhateverIsThereToAFreshNameThatNeverReplacesAnEarlierCopy) {
    TempEnv env;
    std::filesystem::create_directories(env.data_folder());
    const auto path = env.data_folder() / "desktop-next-settings.json";
    const auto outside = env.root() / "outside.json";
    std::vector<std::filesystem::path> kept;
    for (int round = 0; round < 3; ++round) {
        testing_support::plant_shape(GetParam(), path, 4096, outside);
        const auto before = std::filesystem::symlink_status(path).type();
        auto moved = set_aside(path);
        ASSERT_TRUE(moved) << moved.error().message();
        EXPECT_EQ(moved->parent_path(), path.parent_path());
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
        EXPECT_EQ(std::filesystem::symlink_status(*moved).type(), before);
        kept.push_back(*moved);
    }
    for (const auto& earlier : kept) {
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(earlier))) << earlier;
    }
    EXPECT_NE(kept[0], kept[1]);
    EXPECT_NE(kept[1], kept[2]);
    EXPECT_NE(kept[0], kept[2]);
    if (std::filesystem::exists(outside)) {
        EXPECT_EQ(content_of(outside), "{}") << "a link's target stays as it was";
    }
    EXPECT_FALSE(set_aside(path)) << "nothing there, nothing moved";
}

INSTANTIATE_TEST_SUITE_P(Table, SetAside,
                         ::testing::Values(FileShape::Directory, FileShape::Fifo, FileShape::Link,
                                           FileShape::Unreadable, FileShape::Short),
                         [](const auto& info) {
                             return std::string(testing_support::shape_name(info.param));
                         });

}  // namespace
}  // namespace zilvo::data_dir
