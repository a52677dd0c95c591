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
    void expect_list(testing::Answer answer) {
        runner.capture("gsettings", {"list-recursively", kProxy}, std::move(answer));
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
    // As gsettings prints them: every key of the schema and its children, in no order of ours.
    expect_list(succeeds("org.gnome.system.proxy autoconfig-url ''\n"
                         "org.gnome.system.proxy ignore-hosts ['localhost', '127.0.0.0/8', '::1']\n"
                         "org.gnome.system.proxy mode 'auto'\n"
                         "org.gnome.system.proxy.ftp host 'ftp.example'\n"
                         "org.gnome.system.proxy.http host 'corp.example'\n"
                         "org.gnome.system.proxy.http port 3128\n"
                         "org.gnome.system.proxy.https port 0\n"
                         "org.gnome.system.proxy.https host ''\n"
                         "org.gnome.system.proxy.socks port 1080\n"));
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
    const std::string complete =
        "org.gnome.system.proxy mode 'none'\n"
        "org.gnome.system.proxy.http host ''\n"
        "org.gnome.system.proxy.http port 0\n"
        "org.gnome.system.proxy.https host ''\n";
    const std::vector<std::pair<testing::Answer, std::string>> cases{
        {cannot_start("No such file or directory"), "gsettings failed: No such file or directory"},
        {exits(1, "", "No such schema \u201corg.gnome.system.proxy\u201d\n"),
         "gsettings returned exit code: 1: No such schema \u201corg.gnome.system.proxy\u201d"},
        {testing::killed(9), "gsettings returned signal: 9: "},
        {succeeds(""), "gsettings printed no value for org.gnome.system.proxy mode"},
        {succeeds(complete), "gsettings printed no value for org.gnome.system.proxy.https port"},
        {succeeds(complete + "org.gnome.system.proxy.https port \n"),
         "gsettings printed no value for org.gnome.system.proxy.https port"},
        {succeeds(complete + "org.gnome.system.proxy.https port\n"),
         "gsettings printed no value for org.gnome.system.proxy.https port"},
    };
    for (const auto& [answer, error] : cases) {
        expect_list(answer);
        auto result = enable();
        ASSERT_FALSE(result) << error;
        EXPECT_EQ(result.error().message, error);
        // No gsettings set ran (the runner refuses any run not scripted) and no backup was made
        // that a later restore would take for the user's settings.
        EXPECT_EQ(runner.remaining(), 0u);
        EXPECT_FALSE(std::filesystem::exists(env.data_folder())) << error;
    }

    // A later restore then leaves the user's own proxy alone.
    expect_list(succeeds("org.gnome.system.proxy mode 'manual'\n"
                         "org.gnome.system.proxy.http host 'corp.example'\n"
                         "org.gnome.system.proxy.http port 2080\n"));
    EXPECT_TRUE(disable());
}

TEST_F(LinuxDesktopProxy, RestoreWithoutBackupOnlySwitchesOffOurOwnProxy) {
    const std::vector<std::pair<testing::Answer, bool>> cases{
        {succeeds("org.gnome.system.proxy.http port 2080\n"
                  "org.gnome.system.proxy mode 'manual'\n"
                  "org.gnome.system.proxy.https port 0\n"
                  "org.gnome.system.proxy.http host '127.0.0.1'\n"),
         true},
        {succeeds("org.gnome.system.proxy mode 'manual'\n"
                  "org.gnome.system.proxy.http host '127.0.0.1'\n"
                  "org.gnome.system.proxy.http port 3128\n"),
         false},
        {succeeds("org.gnome.system.proxy mode 'manual'\n"
                  "org.gnome.system.proxy.http host 'corp'\n"
                  "org.gnome.system.proxy.http port 2080\n"),
         false},
        // Our host and port under another schema's name are not ours.
        {succeeds("org.gnome.system.proxy mode 'manual'\n"
                  "org.gnome.system.proxy.https host '127.0.0.1'\n"
                  "org.gnome.system.proxy.https port 2080\n"),
         false},
        {succeeds("org.gnome.system.proxy mode 'auto'\n"
                  "org.gnome.system.proxy.http host '127.0.0.1'\n"
                  "org.gnome.system.proxy.http port 2080\n"),
         false},
        {exits(1, "org.gnome.system.proxy mode 'manual'\n"
                  "org.gnome.system.proxy.http host '127.0.0.1'\n"
                  "org.gnome.system.proxy.http port 2080\n"),
         false},
        {cannot_start(), false},
    };
    for (const auto& [answer, switches_off] : cases) {
        expect_list(answer);
        if (switches_off) {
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
