// The Windows program's resources, read as data from the module that carries them: it asks for
// elevation, so it is never started.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/program_runner.hpp"
#include "support/windows_api.hpp"

namespace zilvo::platform {
namespace {

// The resource module is looked for in the folder of the running test executable. If that
// executable's path cannot be read, the folder is empty and the macro's value stands alone.
std::filesystem::path module_path() {
    auto exe = current_executable_path();
    return std::filesystem::path(windows_api::to_utf16(exe.value_or(""))).parent_path() /
           ZILVO_RESOURCE_MODULE;
}

// Holds the module handle for one test: SetUp maps the module and TearDown releases it.
class WindowsResources : public ::testing::Test {
  protected:
    void SetUp() override {
        // Mapping as data and image resource runs no entry point and loads no imports, yet the
        // resource functions can still work on the handle.
        module = LoadLibraryExW(module_path().c_str(), nullptr,
                                LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(module, nullptr) << windows_api::error_text(GetLastError());
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when the assertion in SetUp has failed, so the handle can
        // still be null here.
        if (module != nullptr) {
            FreeLibrary(module);
        }
    }
    // Copies a resource's bytes out of the module, with the size taken from the resource so that
    // embedded zero bytes survive. A missing resource gives an empty string. FindResourceW takes
    // the name before the type, the reverse of this method's order.
    std::string resource(LPCWSTR type, LPCWSTR name) const {
        HRSRC found = FindResourceW(module, name, type);
        if (found == nullptr) {
            return {};
        }
        HGLOBAL loaded = LoadResource(module, found);
        return {static_cast<const char*>(LockResource(loaded)), SizeofResource(module, found)};
    }

    HMODULE module = nullptr;
};

TEST_F(WindowsResources, TheManifestAsksForElevation) {
    const std::string manifest = resource(MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));
    EXPECT_NE(manifest.find(
                  R"(<requestedExecutionLevel level="requireAdministrator" uiAccess="false"/>)"),
              std::string::npos)
        << manifest;
    EXPECT_NE(manifest.find(R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")"),
              std::string::npos)
        << manifest;
}

TEST_F(WindowsResources, TheVersionBlockNamesTheProductAndItsVersion) {
    const std::wstring path = module_path().wstring();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    // The high word holds the major number and the low word the minor, so 2.5 is 2 * 65536 + 5 =
    // 131077. These literals have to move with the release, while the strings below follow
    // ZILVO_VERSION.
    EXPECT_EQ(fixed->dwFileVersionMS, (2u << 16) | 5u);
    EXPECT_EQ(fixed->dwFileVersionLS, 1u << 16);
    EXPECT_EQ(fixed->dwProductVersionMS, (2u << 16) | 5u);
    EXPECT_EQ(fixed->dwProductVersionLS, 1u << 16);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
    EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32));

    const std::vector<std::pair<std::wstring, std::string>> strings{
        {L"CompanyName", "ZILVO VPN"},      {L"FileDescription", "ZILVO VPN"},
        {L"ProductName", "ZILVO VPN"},      {L"FileVersion", ZILVO_VERSION},
        {L"ProductVersion", ZILVO_VERSION},
    };
    for (const auto& [name, expected] : strings) {
        wchar_t* value = nullptr;
        const std::wstring query = L"\\StringFileInfo\\040904B0\\" + name;
        ASSERT_TRUE(
            VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length))
            << windows_api::to_utf8_lossy(name);
        EXPECT_EQ(windows_api::to_utf8_lossy(value), expected);
    }
}

TEST_F(WindowsResources, TheIconGroupHoldsSevenSizes) {
    const std::string group = resource(MAKEINTRESOURCEW(14), MAKEINTRESOURCEW(1));  // RT_GROUP_ICON
    ASSERT_GE(group.size(), 6u);
    // Reads a little-endian 16-bit value, so bytes 20 00 (hex) give 32. The unsigned casts prevent
    // sign extension, and the caller must keep `at + 1` inside the group.
    const auto word = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(group[at]) |
                                     (static_cast<unsigned char>(group[at + 1]) << 8));
    };
    const unsigned count = word(4);
    // Six header bytes plus 14 per image, so seven images take 104 bytes. This also bounds the
    // reads in the loop.
    ASSERT_EQ(group.size(), 6u + 14u * count);
    std::vector<unsigned> sizes;
    for (unsigned i = 0; i < count; ++i) {
        const std::size_t entry = 6 + 14 * i;
        const unsigned side = static_cast<unsigned char>(group[entry]);
        // One byte cannot hold 256, so the format stores that side as 0.
        sizes.push_back(side == 0 ? 256 : side);
        EXPECT_EQ(word(entry + 6), 32u) << "bits per pixel of image " << i;
        // Each image of the group is there too.
        EXPECT_FALSE(resource(MAKEINTRESOURCEW(3), MAKEINTRESOURCEW(word(entry + 12))).empty());
    }
    EXPECT_EQ(sizes, (std::vector<unsigned>{16, 24, 32, 48, 64, 128, 256}));
}

}  // namespace
}  // namespace zilvo::platform
