#include "commands/apps_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "command_fixture.hpp"
#include "platform/scripted_runner.hpp"
#include "support/namespace_rerun.hpp"

namespace zilvo::app_commands {
namespace {

// The command's answer; when it has none within a generous limit, that is a failure, and the FIFO
// is opened and closed until it comes: a writer that comes and goes lets each reader stuck on it
// go on.
dispatcher::Reply call_past_fifo(commands::testing::AppFixture& f, const std::string& command,
                                 const std::string& args, const std::filesystem::path& fifo) {
    auto call = std::async(std::launch::async, [&] { return f.call(command, args); });
    if (call.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << command << " never answered";
        do {
            ::close(::open(fifo.c_str(), O_RDWR | O_NONBLOCK));
        } while (call.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
    }
    return call.get();
}

TEST(InstalledApps, NameRepairTable) {
    struct Case {
        const char* name;
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {"Fine", "/usr/bin/x", "Fine"},
        {"\xEF\xBF\xBD\xEF\xBF\xBD", "/opt/my-cool_app.beta.exe", "My Cool App Beta"},
        {"\xEF\xBF\xBD???", "/opt/tool", "\xEF\xBF\xBD???"},
        {"????", "C:\\Tools\\some_tool.exe", "Some Tool"},
        {"????", "/opt/.hidden", "Hidden"},
        {"????", "/opt/dir/", "proc"},
    };
    for (const auto& c : cases) {
        auto app = normalize_app_name({c.name, "proc", c.path, std::nullopt});
        EXPECT_EQ(app.name, c.expected) << c.path;
        EXPECT_EQ(app.path, c.path);
    }
}

// The applications of a fixture XDG data folder, with a program and an icon of their own.
TEST(InstalledApps, FromTheDesktopsApplicationFolders) {
    commands::testing::AppFixture f;
    const auto data = f.env.root() / "xdg-fixture";
    const auto bin = f.env.root() / "bin";
    std::filesystem::create_directories(data / "applications");
    std::filesystem::create_directories(data / "icons/hicolor/48x48/apps");
    std::filesystem::create_directories(bin);
    auto program = [&](const char* name) {
        std::ofstream(bin / name) << "#!/bin/sh\n";
        std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
    };
    program("zeta-tool");
    program("alpha");
    auto entry = [&](const char* file, const std::string& body) {
        std::ofstream(data / "applications" / file) << "[Desktop Entry]\nType=Application\n"
                                                    << body;
    };
    entry("zeta.desktop", "Name=Zeta\nExec=zeta-tool %U\nIcon=zeta\n");
    entry("alpha.desktop", "Name=alpha\nExec=" + (bin / "alpha").string() + "\n");
    entry("alpha-again.desktop", "Name=Alpha again\nExec=" + (bin / "alpha").string() + "\n");
    entry("hidden.desktop", "Name=Hidden\nExec=alpha\nNoDisplay=true\n");
    entry("missing.desktop", "Name=Missing\nExec=no-such-program\n");
    std::ofstream(data / "icons/hicolor/48x48/apps/zeta.png", std::ios::binary)
        << std::string("\x89PNG\r\n\x1a\n", 8) << "data";
    f.env.set("XDG_DATA_HOME", data.string());
    f.env.set("XDG_DATA_DIRS", (f.env.root() / "none").string());
    f.env.set("PATH", bin.string());
    f.start();

    auto reply = f.call("installed_apps_list");
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_EQ(reply->size(), 2u) << reply->dump();
    EXPECT_EQ((*reply)[0]["processName"], "alpha");
    EXPECT_EQ((*reply)[0]["path"], (bin / "alpha").string());
    EXPECT_TRUE((*reply)[0]["iconDataUrl"].is_null());
    EXPECT_EQ((*reply)[1]["name"], "Zeta");
    EXPECT_EQ((*reply)[1]["processName"], "zeta-tool");
    EXPECT_EQ(std::string((*reply)[1]["iconDataUrl"]).rfind("data:image/png;base64,iVBORw0KGg", 0),
              0u);
    // Keys in the record's order.
    EXPECT_EQ((*reply)[0].begin().key(), "name");
}

// Icons named by path are whatever a program of the user's put there: none of them stops the
// scan or is read past the bound, and a link to a regular icon still gives the icon.
TEST(InstalledApps, HostileIconFilesGiveNoIcon) {
    // GIO reads the application folders once per process, so this scan runs in one of its own.
    if (std::getenv("ZILVO_TEST_OWN_PROCESS") == nullptr) {
        namespace_rerun::run_current_test("-r", "ZILVO_TEST_OWN_PROCESS", "1", "user");
        return;
    }
    commands::testing::AppFixture f;
    const auto data = f.env.root() / "xdg-fixture";
    const auto bin = f.env.root() / "bin";
    const auto icons = f.env.root() / "icons";
    for (const auto& dir : {data / "applications", bin, icons / "folder.png"}) {
        std::filesystem::create_directories(dir);
    }
    const std::string png("\x89PNG\r\n\x1a\n", 8);
    std::ofstream(icons / "good.png", std::ios::binary) << png << "data";
    std::filesystem::create_symlink(icons / "good.png", icons / "link.png");
    ASSERT_EQ(::mkfifo((icons / "fifo.png").c_str(), 0600), 0);
    std::filesystem::create_symlink(icons / "fifo.png", icons / "fifo-link.png");
    {
        // A PNG signature at the head of a file past the bound (sparse: no disk used).
        std::ofstream(icons / "huge.png", std::ios::binary) << png;
        std::filesystem::resize_file(icons / "huge.png", kMaxIconBytes + 1);
    }
    struct Case {
        const char* program;
        const char* icon;
        bool has_icon;
    };
    const Case cases[] = {
        {"a-good", "good.png", true},  {"b-link", "link.png", true},
        {"c-fifo", "fifo.png", false}, {"d-fifo-link", "fifo-link.png", false},
        {"e-huge", "huge.png", false}, {"f-folder", "folder.png", false},
    };
    for (const auto& c : cases) {
        std::ofstream(bin / c.program) << "#!/bin/sh\n";
        std::filesystem::permissions(bin / c.program, std::filesystem::perms::owner_all);
        std::ofstream(data / "applications" / (std::string(c.program) + ".desktop"))
            << "[Desktop Entry]\nType=Application\nName=" << c.program << "\nExec=" << c.program
            << "\nIcon=" << (icons / c.icon).string() << "\n";
    }
    f.env.set("XDG_DATA_HOME", data.string());
    f.env.set("XDG_DATA_DIRS", (f.env.root() / "none").string());
    f.env.set("PATH", bin.string());
    f.start();

    auto reply = call_past_fifo(f, "installed_apps_list", "{}", icons / "fifo.png");
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_EQ(reply->size(), std::size(cases)) << reply->dump();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].program);
        const auto& icon = (*reply)[i]["iconDataUrl"];
        EXPECT_EQ((*reply)[i]["name"], cases[i].program);
        EXPECT_EQ(icon.is_string(), cases[i].has_icon) << icon.dump().substr(0, 80);
    }
}

// Desktop entries are whatever a program of the user's put there: one that is no regular file,
// or one past the bound, is passed over without blocking the scan, and links open afterwards as
// ever. Entries through a link to a regular file, and in sub-folders, still count.
TEST(InstalledApps, EntriesThatAreNoRegularFileNeverBlock) {
    // The desktop's folders are read once per process, so this scan runs in one of its own.
    if (std::getenv("ZILVO_TEST_OWN_PROCESS") == nullptr) {
        namespace_rerun::run_current_test("-r", "ZILVO_TEST_OWN_PROCESS", "1", "user");
        return;
    }
    commands::testing::AppFixture f;
    const auto data = f.env.root() / "xdg-fixture";
    const auto apps = data / "applications";
    const auto bin = f.env.root() / "bin";
    const auto elsewhere = f.env.root() / "elsewhere";
    for (const auto& dir : {apps / "sub", bin, elsewhere / "folder"}) {
        std::filesystem::create_directories(dir);
    }
    auto entry = [&](const std::filesystem::path& file, const char* program) {
        std::ofstream(file) << "[Desktop Entry]\nType=Application\nName=" << program
                            << "\nExec=" << program << "\n";
        std::ofstream(bin / program) << "#!/bin/sh\n";
        std::filesystem::permissions(bin / program, std::filesystem::perms::owner_all);
    };
    entry(apps / "a-good.desktop", "a-good");
    entry(elsewhere / "b.desktop", "b-link");
    std::filesystem::create_symlink(elsewhere / "b.desktop", apps / "b-link.desktop");
    entry(apps / "sub" / "c-sub.desktop", "c-sub");
    entry(elsewhere / "folder" / "d.desktop", "d-linked-folder");
    std::filesystem::create_symlink(elsewhere / "folder", apps / "linked-folder");
    entry(apps / "huge.desktop", "e-huge");
    std::filesystem::resize_file(apps / "huge.desktop", kMaxDesktopEntryBytes + 1);
    const auto fifo = apps / "x.desktop";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_symlink(fifo, apps / "y.desktop");
    std::filesystem::create_symlink("/dev/zero", apps / "z.desktop");
    f.env.set("XDG_DATA_HOME", data.string());
    f.env.set("XDG_DATA_DIRS", (f.env.root() / "none").string());
    f.env.set("PATH", bin.string());
    f.start();

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto reply = call_past_fifo(f, "installed_apps_list", "{}", fifo);
        ASSERT_TRUE(reply) << reply.error();
        std::vector<std::string> names;
        for (const auto& app : *reply) {
            names.push_back(app["name"]);
        }
        EXPECT_EQ(names, (std::vector<std::string>{"a-good", "b-link", "c-sub"}));
    }
    // No handler of links in the fixture: the opening fails, but it answers.
    EXPECT_EQ(
        call_past_fifo(f, "open_external_url", R"({"rawUrl":"https://zilvo.example/"})", fifo),
        std::unexpected(std::string("external_open_failed")));
}

// The Windows scan: one hidden PowerShell run of the script, its output read as rows.
TEST(InstalledApps, ThroughPowerShell) {
    using platform::testing::cannot_start;
    using platform::testing::exits;
    using platform::testing::succeeds;
    const std::string a =
        R"({"name":"Alpha","processName":"alpha.exe","path":"C:\\A\\alpha.exe","iconDataUrl":"data:image/png;base64,AA=="})";
    const std::string garbled =
        R"({"name":"\ufffd\ufffdx","processName":"Some.EXE","path":"C:\\T\\some_tool.exe","iconDataUrl":null})";
    struct Case {
        const char* name;
        platform::testing::Answer answer;
        std::expected<std::vector<std::string>, std::string> expected;  // names, or the error
    };
    const Case cases[] = {
        {"nothing found", succeeds(" \r\n"), std::vector<std::string>{}},
        {"one object", succeeds(a), std::vector<std::string>{"Alpha"}},
        {"array, garbled name repaired in place", succeeds("[" + garbled + "," + a + "]\n"),
         std::vector<std::string>{"Some Tool", "Alpha"}},
        {"a row without processName", succeeds(R"([{"name":"x","path":"C:\\x.exe"}])"),
         std::unexpected(std::string("installed_apps_json_failed: "))},
        {"not JSON", succeeds("Exception calling"),
         std::unexpected(std::string("installed_apps_json_failed: "))},
        {"exit code", exits(1, "", "broken \xff\n"),
         std::unexpected(std::string("installed_apps_powershell_exit: broken \xEF\xBF\xBD\n"))},
        {"not startable", cannot_start("The system cannot find the file specified."),
         std::unexpected(std::string(
             "installed_apps_powershell_failed: The system cannot find the file specified."))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::testing::ScriptedRunner runner;
        runner.capture("powershell",
                       {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
                        std::string(installed_apps_script())},
                       c.answer);
        auto apps = installed_apps_from_powershell(runner);
        if (!c.expected) {
            ASSERT_FALSE(apps);
            // The reader's own message follows the JSON error word.
            EXPECT_TRUE(apps.error().starts_with(c.expected.error())) << apps.error();
            if (!c.expected.error().ends_with("json_failed: ")) {
                EXPECT_EQ(apps.error(), c.expected.error());
            }
            continue;
        }
        ASSERT_TRUE(apps) << apps.error();
        std::vector<std::string> names;
        for (const auto& app : *apps) {
            names.push_back(app.name);
        }
        EXPECT_EQ(names, *c.expected);
    }
    // Fields other than the name pass unchanged; an absent icon stays absent.
    auto read = read_installed_apps_output("[" + garbled + "]");
    ASSERT_TRUE(read);
    EXPECT_EQ(
        json::write((*read)[0]),
        R"({"name":"Some Tool","processName":"Some.EXE","path":"C:\\T\\some_tool.exe","iconDataUrl":null})");
}

}  // namespace
}  // namespace zilvo::app_commands
