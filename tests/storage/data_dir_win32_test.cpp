// The data folder, the device name and the private file writers on Windows, where environment
// values and paths are UTF-16 and a user's name need not fit the ANSI code page.
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/test_env.hpp"
#include "storage/data_dir.hpp"
#include "storage/device_id.hpp"
#include "storage/secure_storage.hpp"

namespace zilvo {
namespace {

using platform::testing::PlatformEnv;
using platform::testing::ScopedEnv;

std::string utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

std::string read(const std::filesystem::path& file) {
    return data_dir::read_file(file).value_or("<unreadable>");
}

class WindowsDataFolder : public ::testing::Test {
  protected:
    PlatformEnv env;
    const std::filesystem::path profile = env.root() / u8"Иван";
    const std::filesystem::path appdata = profile / "AppData" / "Roaming";
    const std::filesystem::path folder = appdata / "ZILVO VPN";
};

TEST_F(WindowsDataFolder, FollowsAUserNameOutsideTheAnsiCodePage) {
    ScopedEnv set_appdata("APPDATA", utf8(appdata));
    EXPECT_EQ(data_dir::with_fallbacks(), folder);
    EXPECT_EQ(data_dir::with_current_folder(), folder);
    EXPECT_EQ(data_dir::without_fallback(), folder);

    ScopedEnv no_appdata("APPDATA", std::nullopt);
    ScopedEnv no_home("HOME", std::nullopt);
    ScopedEnv set_profile("USERPROFILE", utf8(profile));
    EXPECT_EQ(data_dir::with_fallbacks(), profile / ".config" / "ZILVO VPN");
}

TEST_F(WindowsDataFolder, FilesLandInThatFolder) {
    ScopedEnv set_appdata("APPDATA", utf8(appdata));
    ScopedEnv set_user("USERNAME", "Иван");
    ASSERT_FALSE(data_dir::create_private_folders(data_dir::with_fallbacks()));
    ASSERT_FALSE(data_dir::write_file(data_dir::with_fallbacks() / "settings.json", "{}"));
    EXPECT_EQ(read(folder / "settings.json"), "{}");

    auto first = device_id::load_or_create_legacy_id();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(read(folder / "device-id"), first->legacy_device_id);
    EXPECT_EQ(first->legacy_device_id.size(), 39u);
    auto second = device_id::load_or_create_legacy_id();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->legacy_device_id, first->legacy_device_id);

    ASSERT_TRUE(secure_storage::save_secret("desktop-session", "token"));
    auto secret = secure_storage::get_secret("desktop-session");
    ASSERT_TRUE(secret && *secret);
    EXPECT_EQ(**secret, "token");
    EXPECT_TRUE(std::filesystem::exists(folder / "desktop-session.dpapi"));
}

TEST(WindowsDeviceName, IsTheComputerNameAsTheUserSeesIt) {
    struct Case {
        std::optional<std::string> computer;
        std::optional<std::string> host;
        std::string name;
    };
    const std::vector<Case> cases{
        {"ПК-Офис", std::nullopt, "ПК-Офис"},
        {" \tПК-Офис\u3000", "host", "ПК-Офис"},
        {std::nullopt, "сервер", "сервер"},
        {"   ", "host", "ZILVO Desktop"},
        {std::nullopt, std::nullopt, "ZILVO Desktop"},
    };
    for (const auto& c : cases) {
        ScopedEnv computer("COMPUTERNAME", c.computer);
        ScopedEnv host("HOSTNAME", c.host);
        EXPECT_EQ(device_id::identity("zilvod_x").device_name, c.name);
    }

    // A name that is not valid Unicode (an unpaired surrogate) is passed over.
    ScopedEnv host("HOSTNAME", "host");
    ScopedEnv computer("COMPUTERNAME", std::nullopt);
    ::SetEnvironmentVariableW(L"COMPUTERNAME", L"PC\xD800");
    EXPECT_EQ(device_id::identity("zilvod_x").device_name, "host");
}

TEST_F(WindowsDataFolder, PrivateWritesReplaceTheWholeFile) {
    ASSERT_FALSE(data_dir::create_private_folders(folder));
    const auto file = folder / "device-binding-v2.json";
    ASSERT_FALSE(secure_storage::write_private_file(file, "a much longer first content"));
    ASSERT_FALSE(secure_storage::write_private_file(file, "short"));
    EXPECT_EQ(read(file), "short");

    // The rename replaces an existing target.
    ASSERT_FALSE(secure_storage::write_private_file_atomic(file, "replaced"));
    EXPECT_EQ(read(file), "replaced");
    EXPECT_EQ(platform::testing::file_names(folder),
              std::vector<std::string>{"device-binding-v2.json"});
}

TEST_F(WindowsDataFolder, AFailedWriteIsReportedWithTheSystemsText) {
    // A folder where the file should be: opening it fails.
    const auto target = folder / "desktop-session.dpapi";
    ASSERT_FALSE(data_dir::create_private_folders(target / "inside"));
    const std::string denied = platform::windows_api::error_text(ERROR_ACCESS_DENIED);

    for (const auto& error :
         {secure_storage::write_private_file(target, "x"), data_dir::write_file(target, "x")}) {
        EXPECT_EQ(error.value(), ERROR_ACCESS_DENIED);
        EXPECT_EQ(error.message(), denied);
    }

    // A file at the name held open, shared with no one: renaming over it fails.
    const auto held = folder / "device-binding-v2.json";
    ASSERT_FALSE(secure_storage::write_private_file(held, "before"));
    HANDLE handle = CreateFileW(held.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    const auto error = secure_storage::write_private_file_atomic(held, "x");
    CloseHandle(handle);
    EXPECT_EQ(error.value(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(error.message(), denied);
    // The target is untouched and the temporary file gone.
    EXPECT_EQ(read(held), "before");
    EXPECT_TRUE(std::filesystem::is_directory(target / "inside"));
    EXPECT_EQ(platform::testing::file_names(folder),
              (std::vector<std::string>{"desktop-session.dpapi", "device-binding-v2.json"}));

    // A folder that cannot be made: its parent is a file.
    ASSERT_FALSE(data_dir::write_file(folder / "file", "x"));
    const auto folder_error = data_dir::create_private_folders(folder / "file" / "sub");
    EXPECT_EQ(folder_error.message(), platform::windows_api::error_text(folder_error.value()));
    EXPECT_NE(folder_error.value(), 0);
}

TEST_F(WindowsDataFolder, TheReaderTakesOnlyAFileOfAtMostItsLimit) {
    ASSERT_FALSE(data_dir::create_private_folders(folder));
    const auto file = folder / u8"настройки.json";
    const auto missing = data_dir::read_regular_file(file, 16);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().problem, data_dir::ReadProblem::Missing);

    ASSERT_FALSE(data_dir::write_file(file, "0123456789"));
    EXPECT_EQ(data_dir::read_regular_file(file, 10), "0123456789");
    const auto over = data_dir::read_regular_file(file, 9);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().problem, data_dir::ReadProblem::Unusable);

    // A folder at the name is there but unusable, and is never read as a file.
    const auto inside = folder / "desktop-next-settings.json";
    ASSERT_FALSE(data_dir::create_private_folders(inside / "inside"));
    const auto folder_read = data_dir::read_regular_file(inside, 1024);
    ASSERT_FALSE(folder_read);
    EXPECT_EQ(folder_read.error().problem, data_dir::ReadProblem::Unusable);
    EXPECT_EQ(folder_read.error().reason, "a directory");
}

TEST_F(WindowsDataFolder, SetAsideNeverReplacesAnEarlierCopy) {
    ASSERT_FALSE(data_dir::create_private_folders(folder));
    const auto file = folder / "desktop-next-settings.json";
    ASSERT_FALSE(data_dir::write_file(file, "first"));
    auto first = data_dir::set_aside(file);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_FALSE(data_dir::create_private_folders(file / "inside"));
    auto second = data_dir::set_aside(file);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_NE(*first, *second);
    EXPECT_EQ(read(*first), "first");
    EXPECT_TRUE(std::filesystem::is_directory(*second / "inside"));
    EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace zilvo
