#include "platform/linux/desktop_proxy.hpp"

#include <gtest/gtest.h>

#include "platform/scripted_runner.hpp"
#include "platform/test_env.hpp"

namespace zilvo::platform::linux_platform {
namespace {

using testing::cannot_start;
using testing::exits;
using testing::ScriptedRunner;
using testing::succeeds;

const std::string kProxy = "org.gnome.system.proxy";
const std::string kHttp = "org.gnome.system.proxy.http";
const std::string kHttps = "org.gnome.system.proxy.https";

class LinuxDesktopProxy : public ::testing::Test {
  protected:
    void expect_get(const std::string& schema, const std::string& key, testing::Answer answer) {
        runner.capture("gsettings", {"get", schema, key}, std::move(answer));
    }
    void expect_set(const std::string& schema, const std::string& key, const std::string& value,
                    testing::Answer answer = succeeds()) {
        runner.capture("gsettings", {"set", schema, key, value}, std::move(answer));
    }
    void expect_point_at_core() {
        expect_set(kHttp, "host", "'127.0.0.1'");
        expect_set(kHttp, "port", "2080");
        expect_set(kHttps, "host", "'127.0.0.1'");
        expect_set(kHttps, "port", "2080");
        expect_set(kProxy, "mode", "'manual'");
    }
    std::expected<void, LinuxPlatformError> enable() {
        return set_system_proxy(runner, true, "127.0.0.1", 2080);
    }
    std::expected<void, LinuxPlatformError> disable() {
        return set_system_proxy(runner, false, "127.0.0.1", 2080);
    }

    testing::PlatformEnv env;
    ScriptedRunner runner;
};

TEST_F(LinuxDesktopProxy, FirstChangeSavesLaterChangesNeverOverwriteRestoreDeletes) {
    expect_get(kProxy, "mode", succeeds("'auto'\n"));
    expect_get(kHttp, "host", succeeds("'corp.example'\n"));
    expect_get(kHttp, "port", succeeds("3128\n"));
    expect_get(kHttps, "host", succeeds("''\n"));
    expect_get(kHttps, "port", exits(1, "", "No such key"));
    expect_point_at_core();
    ASSERT_TRUE(enable());
    const std::string saved =
        R"({"mode":"'auto'","httpHost":"'corp.example'","httpPort":"3128","httpsHost":"''","httpsPort":null})";
    EXPECT_EQ(testing::read_file(env.backup()), saved);

    expect_point_at_core();
    ASSERT_TRUE(enable());
    EXPECT_EQ(testing::read_file(env.backup()), saved);

    expect_set(kHttp, "host", "'corp.example'");
    expect_set(kHttp, "port", "3128");
    expect_set(kHttps, "host", "''");
    runner.capture("gsettings", {"reset", kHttps, "port"}, exits(1));
    expect_set(kProxy, "mode", "'auto'");
    ASSERT_TRUE(disable());
    EXPECT_FALSE(std::filesystem::exists(env.backup()));
}

TEST_F(LinuxDesktopProxy, WithoutGsettingsEnablingFailsAndRestoringChangesNothing) {
    for (const auto* key : {"mode"}) {
        expect_get(kProxy, key, cannot_start("No such file or directory"));
    }
    expect_get(kHttp, "host", cannot_start("No such file or directory"));
    expect_get(kHttp, "port", cannot_start("No such file or directory"));
    expect_get(kHttps, "host", cannot_start("No such file or directory"));
    expect_get(kHttps, "port", cannot_start("No such file or directory"));
    expect_set(kHttp, "host", "'127.0.0.1'", cannot_start("No such file or directory"));
    auto result = enable();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(),
              "linux platform error: gsettings failed: No such file or directory");
    EXPECT_EQ(
        testing::read_file(env.backup()),
        R"({"mode":"'none'","httpHost":null,"httpPort":null,"httpsHost":null,"httpsPort":null})");
}

TEST_F(LinuxDesktopProxy, RestoreWithoutBackupOnlySwitchesOffOurOwnProxy) {
    struct Case {
        std::vector<testing::Answer> answers;  // mode, host, port as far as they are asked
        bool switches_off;
    };
    const std::vector<Case> cases{
        {{succeeds("'manual'\n"), succeeds("'127.0.0.1'\n"), succeeds("2080\n")}, true},
        {{succeeds("'manual'\n"), succeeds("'127.0.0.1'\n"), succeeds("3128\n")}, false},
        {{succeeds("'manual'\n"), succeeds("'corp'\n")}, false},
        {{succeeds("'auto'\n")}, false},
        {{cannot_start()}, false},
    };
    for (const auto& c : cases) {
        const std::vector<std::pair<std::string, std::string>> keys{
            {kProxy, "mode"}, {kHttp, "host"}, {kHttp, "port"}};
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            expect_get(keys[i].first, keys[i].second, c.answers[i]);
        }
        if (c.switches_off) {
            expect_set(kProxy, "mode", "'none'");
        }
        EXPECT_TRUE(disable());
        EXPECT_EQ(runner.remaining(), 0u);
    }
}

TEST_F(LinuxDesktopProxy, ADamagedBackupIsReportedAndKept) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"{}", "required key \"mode\" is missing at / (byte 2)"},
        {"[]", "invalid length 0: array form needs 5 values at / (byte 2)"},
        {R"({"mode":"'none'","mode":"'auto'"})", "key \"mode\" given twice at /mode (byte 23)"},
        {"\"text\"", "expected an object, got a string at / (byte 6)"},
    };
    for (const auto& [content, reason] : cases) {
        testing::write_file(env.backup(), content);
        auto result = disable();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "cannot restore previous proxy settings: " + reason);
        EXPECT_EQ(testing::read_file(env.backup()), content);
    }
}

TEST_F(LinuxDesktopProxy, AFailedRestoreStepKeepsTheBackup) {
    testing::write_file(env.backup(), R"({"mode":"'none'","httpHost":"'h'"})");
    expect_set(kHttp, "host", "'h'", exits(1, "", "error: dconf unavailable\n"));
    auto result = disable();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "gsettings returned exit code: 1: error: dconf unavailable");
    EXPECT_TRUE(std::filesystem::exists(env.backup()));
}

TEST_F(LinuxDesktopProxy, TheHostIsWrittenAsAStringLiteral) {
    testing::write_file(env.backup(), R"({"mode":"'none'"})");
    expect_set(kHttp, "host", "'it\\'s\\\\'");
    expect_set(kHttp, "port", "1");
    expect_set(kHttps, "host", "'it\\'s\\\\'");
    expect_set(kHttps, "port", "1");
    expect_set(kProxy, "mode", "'manual'");
    EXPECT_TRUE(set_system_proxy(runner, true, "it's\\", 1));
}

TEST_F(LinuxDesktopProxy, WithoutAppdataNothingRuns) {
    testing::ScopedEnv no_appdata("APPDATA", std::nullopt);
    for (const bool enabled : {true, false}) {
        auto result = set_system_proxy(runner, enabled, "127.0.0.1", 2080);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "APPDATA is unavailable");
    }
}

}  // namespace
}  // namespace zilvo::platform::linux_platform
