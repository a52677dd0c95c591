// The core's candidate places and its integrity check on Windows, where the program's folder and
// the resource folder may have names outside the ANSI code page.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>

#include "engine/xray_binary.hpp"
#include "platform/test_env.hpp"
#include "support/crypto.hpp"
#include "support/path_text.hpp"

namespace zilvo::xray_process {
namespace {

using platform::testing::ScopedEnv;
using platform::testing::TempFolder;

std::filesystem::path own_folder() {
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return std::filesystem::path(path).parent_path();
}

bool has(const std::vector<std::filesystem::path>& all, const std::filesystem::path& one) {
    return std::find(all.begin(), all.end(), one) != all.end();
}

TEST(WindowsCoreCandidates, KeepTheFolderNamesWhole) {
    TempFolder temp;
    const std::filesystem::path resources = temp.path() / u8"Ресурсы ZILVO";
    ScopedEnv set("ZILVO_RESOURCE_DIR", path_text::to_utf8(resources));

    const auto candidates = core_candidates();
    ASSERT_GE(candidates.size(), 2u);
    EXPECT_EQ(candidates[0], resources / "bin" / "xray.exe");
    EXPECT_EQ(candidates[1], resources / "xray.exe");
    // The program's own folder, whatever its name (the tests also run from a Cyrillic one).
    EXPECT_TRUE(has(candidates, own_folder() / "bin" / "xray.exe"))
        << path_text::to_utf8(own_folder());
    EXPECT_EQ(candidates.back(), std::filesystem::path(L"C:\\Program Files\\ZILVO VPN\\xray.exe"));
}

TEST(WindowsPackagedFile, IsCheckedInAFolderOutsideTheAnsiCodePage) {
    TempFolder temp;
    const std::filesystem::path file = temp.path() / u8"Программа ZILVO" / u8"ядро.exe";
    platform::testing::write_file(file, "core bytes");
    const std::string digest = crypto::sha256_hex(std::string_view("core bytes"));

    auto verified = verify_packaged_file(file, digest);
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->path(), file);
    // Held without write or delete sharing until dropped.
    EXPECT_FALSE(DeleteFileW(file.c_str()));
    *verified = VerifiedFile();

    auto refused = verify_packaged_file(file, std::string(64, '0'));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "packaged component integrity check failed: ядро.exe");
    EXPECT_TRUE(DeleteFileW(file.c_str()));
}

}  // namespace
}  // namespace zilvo::xray_process
