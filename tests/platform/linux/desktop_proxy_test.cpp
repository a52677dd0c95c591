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
    expect_get(kHttps, "port", succeeds("0\n"));
    expect_point_at_core();
    ASSERT_TRUE(enable());
    const std::string saved =
        R"({"mode":"'auto'","httpHost":"'corp.example'","httpPort":"3128","httpsHost":"''","httpsPort":"0"})";
    EXPECT_EQ(testing::read_file(env.backup()), saved);

    expect_point_at_core();
    ASSERT_TRUE(enable());
    EXPECT_EQ(testing::read_file(env.backup()), saved);

    expect_set(kHttp, "host", "'corp.example'");
    expect_set(kHttp, "port", "3128");
    expect_set(kHttps, "host", "''");
    expect_set(kHttps, "port", "0");
    expect_set(kProxy, "mode", "'auto'");
    ASSERT_TRUE(disable());
    EXPECT_FALSE(std::filesystem::exists(env.backup()));
}

TEST_F(LinuxDesktopProxy, AValueMissingFromTheBackupIsResetOnRestore) {
    testing::write_file(env.backup(), R"({"mode":"'none'","httpHost":"'h'","httpPort":null})");
    expect_set(kHttp, "host", "'h'");
    runner.capture("gsettings", {"reset", kHttp, "port"}, exits(1));
    runner.capture("gsettings", {"reset", kHttps, "host"}, succeeds());
    runner.capture("gsettings", {"reset", kHttps, "port"}, succeeds());
    expect_set(kProxy, "mode", "'none'");
    ASSERT_TRUE(disable());
    EXPECT_FALSE(std::filesystem::exists(env.backup()));
}

TEST_F(LinuxDesktopProxy, AFailedReadFailsTheSwitchAndChangesNothing) {
    struct Case {
        std::size_t failing;  // index of the key whose read fails, in the order they are read
        testing::Answer answer;
        std::string error;
    };
    const std::vector<std::pair<std::string, std::string>> keys{
        {kProxy, "mode"}, {kHttp, "host"}, {kHttp, "port"}, {kHttps, "host"}, {kHttps, "port"}};
    const std::vector<Case> cases{
        {0, cannot_start("No such file or directory"),
         "gsettings failed: No such file or directory"},
        {0, exits(1, "", "No such schema \u201corg.gnome.system.proxy\u201d\n"),
         "gsettings returned exit code: 1: No such schema \u201corg.gnome.system.proxy\u201d"},
        {2, testing::killed(9), "gsettings returned signal: 9: "},
        {4, exits(1, "", "No such key \u201cport\u201d\n"),
         "gsettings returned exit code: 1: No such key \u201cport\u201d"},
        {3, succeeds("\n"), "gsettings printed no value for org.gnome.system.proxy.https host"},
    };
    for (const auto& c : cases) {
        for (std::size_t i = 0; i < c.failing; ++i) {
            expect_get(keys[i].first, keys[i].second, succeeds("'x'\n"));
        }
        expect_get(keys[c.failing].first, keys[c.failing].second, c.answer);
        auto result = enable();
        ASSERT_FALSE(result) << c.error;
        EXPECT_EQ(result.error().message, c.error);
        // No gsettings set ran (the runner refuses any run not scripted) and no backup was made
        // that a later restore would take for the user's settings.
        EXPECT_EQ(runner.remaining(), 0u);
        EXPECT_FALSE(std::filesystem::exists(env.data_folder())) << c.error;
    }

    // A later restore then leaves the user's own proxy alone.
    expect_get(kProxy, "mode", succeeds("'manual'\n"));
    expect_get(kHttp, "host", succeeds("'corp.example'\n"));
    EXPECT_TRUE(disable());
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
