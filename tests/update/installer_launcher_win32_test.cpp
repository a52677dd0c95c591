// The installer file and launcher on Windows: the held file refuses writers, renames and
// deletes, and the launcher starts exactly it with "/S".

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/program_runner.hpp"
#include "support/path_text.hpp"
#include "update/installer_file.hpp"
#include "update/installer_launcher.hpp"

namespace zilvo::installer_file {
namespace {

// Binary mode keeps the bytes as they are on disk, with no line-end translation. A file that
// cannot be opened gives an empty string rather than an error, so callers have to check for
// emptiness themselves.
std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class UpdateInstallerWin32 : public ::testing::Test {
  protected:
    // Computes the path and creates nothing. The process id and the tick count keep runs apart,
    // which matters because create_private_folder refuses a folder that already exists.
    UpdateInstallerWin32() {
        folder = std::filesystem::temp_directory_path() /
                 ("zilvo-update-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                  std::to_string(GetTickCount64()));
    }
    // The error_code overload does not throw on a file system error, and a folder the test has
    // already removed counts as nothing to do.
    ~UpdateInstallerWin32() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    std::filesystem::path folder;
};

TEST_F(UpdateInstallerWin32, HeldFileRefusesWritersRenamesAndDeletes) {
    ASSERT_TRUE(create_private_folder(folder));
    EXPECT_FALSE(create_private_folder(folder));  // only a fresh folder

    const auto path = folder / "ZILVO-VPN-2.6.0-x64.exe";
    auto file = InstallerFile::create(path, "installer bytes");
    ASSERT_TRUE(file) << file.error();
    EXPECT_FALSE(InstallerFile::create(path, "again"));
    EXPECT_EQ(file->read_back(), "installer bytes");
    EXPECT_TRUE(file->still_at_path());

    // This open offers every share mode, so the refusal has to come from the sharing mode of the
    // handle that InstallerFile holds.
    HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(DeleteFileW(path.c_str()));
    EXPECT_FALSE(MoveFileW(path.c_str(), (folder / "moved.exe").c_str()));
    EXPECT_EQ(file->read_back(), "installer bytes");

    // The same delete succeeds once the handle is closed, which shows that the open handle caused
    // the refusals above. remove_quietly then meets a missing file and must still remove the
    // folder.
    file->close();
    EXPECT_TRUE(DeleteFileW(path.c_str()));
    remove_quietly(path, folder);
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(UpdateInstallerWin32, LauncherStartsTheHeldFileSilently) {
    const auto self = platform::current_executable_path();
    ASSERT_TRUE(self) << self.error();
    const auto standin = path_text::from_utf8(*self).parent_path() / "zilvo_standin_installer.exe";
    const std::string bytes = read_whole(standin);
    ASSERT_FALSE(bytes.empty()) << standin;

    ASSERT_TRUE(create_private_folder(folder));
    const auto path = folder / "ZILVO-VPN-2.6.0-x64.exe";
    auto file = InstallerFile::create(path, bytes);
    ASSERT_TRUE(file) << file.error();
    auto launcher = installer_launcher::system_installer_launcher();
    EXPECT_EQ(launcher->unavailable(), std::nullopt);
    auto started = launcher->start(*file);
    ASSERT_TRUE(started) << started.error();

    // The stand-in moves its record into place when it is done; this bound only ends a hung run.
    const auto marker = std::filesystem::path(path.native() + L".ran");
    // 600 rounds of 100 ms make about 60 seconds at most.
    for (int i = 0; i < 600 && !std::filesystem::exists(marker); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(read_whole(marker), "/S");
}

TEST_F(UpdateInstallerWin32, LauncherReportsWhatTheSystemSays) {
    ASSERT_TRUE(create_private_folder(folder));
    // Plain text is no executable image, so Windows refuses to start it. The test asks for a
    // non-empty text and not for a wording, because system messages depend on the language of the
    // machine.
    auto file = InstallerFile::create(folder / "not-a-program.exe", "just text");
    ASSERT_TRUE(file) << file.error();
    auto started = installer_launcher::system_installer_launcher()->start(*file);
    ASSERT_FALSE(started);
    EXPECT_FALSE(started.error().empty());
}

}  // namespace
}  // namespace zilvo::installer_file
