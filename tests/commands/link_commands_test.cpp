/*
 * Checks which addresses the client agrees to open, how the two link commands hand them over, and
 * what environment the opened program gets. The first test calls the filter alone. The second
 * swaps the opener for a recorder, so the commands run through the dispatcher without starting a
 * program. The third registers a real handler in a temporary desktop setup, starts it and reads
 * back the environment it wrote down.
 */
#include "commands/link_commands.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "command_fixture.hpp"
#include "support/temp_env.hpp"

namespace zilvo::commands::testing {
namespace {

TEST(ExternalLinks, AllowList) {
    struct Case {
        std::string raw;
        const char* opened;  // nullptr: refused
    };
    // Rows compare the normalised address: scheme and host become lower case, the default port 443
    // and outer spaces go, while the case of the path stays. The last row is 2027 spaces plus a
    // 22-character address, 2049 in total. Its address would pass when trimmed, so the length is
    // judged on the raw text.
    const Case cases[] = {
        {"https://zilvo.example/help", "https://zilvo.example/help"},
        {"  https://www.zilvo.example/  ", "https://www.zilvo.example/"},
        {"HTTPS://APP.ZILVO.EXAMPLE/Account", "https://app.zilvo.example/Account"},
        {"https://zilvo.example:443/x", "https://zilvo.example/x"},
        {"https://t.me/Zilvo_VPN_Bot?start=1", "https://t.me/Zilvo_VPN_Bot?start=1"},
        {"https://t.me/zilvo_support", "https://t.me/zilvo_support"},
        {"https://t.me/zilvo_vpn_bot/", nullptr},
        {"https://t.me/zilvo_vpn_bot/extra", nullptr},
        {"https://t.me/someone_else", nullptr},
        {"http://zilvo.example/", nullptr},
        {"tg://resolve?domain=zilvo_vpn_bot", nullptr},
        {"mailto:help@zilvo.example", nullptr},
        {"https://203.0.113.5/", nullptr},
        {"https://zilvo.example:8443/", nullptr},
        {"https://user@zilvo.example/", nullptr},
        {"https://evil.zilvo.example/", nullptr},
        {"https://zilvo.example.evil/", nullptr},
        {std::string(2049 - 22, ' ') + "https://zilvo.example/", nullptr},
    };
    for (const auto& c : cases) {
        auto allowed = window_commands::allowed_external_url(c.raw);
        if (c.opened) {
            ASSERT_TRUE(allowed) << c.raw;
            EXPECT_EQ(allowed->href(), c.opened);
        } else {
            EXPECT_FALSE(allowed) << c.raw;
        }
    }
}

TEST(ExternalLinks, CommandsOpenThroughTheDefaultHandler) {
    AppFixture f;
    f.start();
    std::vector<std::string> opened;
    bool fail = false;
    // The lambda reads fail by reference, so the test can turn later openings into failures
    // without installing another opener. The opener is declared after the variables it captures
    // and is therefore destroyed before them.
    window_commands::ScopedUrlOpener opener([&](const std::string& address) {
        opened.push_back(address);
        return !fail;
    });
    EXPECT_EQ(f.call("open_external_url", R"({"rawUrl":"HTTPS://ZILVO.EXAMPLE/x"})"),
              nlohmann::ordered_json(nullptr));
    EXPECT_EQ(f.call("open_external_url", R"({"rawUrl":"http://zilvo.example/"})"),
              std::unexpected(std::string("unsupported_external_url")));
    // Nobody is signed in yet, and an unknown section still gets its own error, so the section is
    // judged before the sign-in. The known section below gets as far as asking for a login.
    EXPECT_EQ(f.call("open_account_section", R"({"section":"Overview"})"),
              std::unexpected(std::string("unknown_account_section")));
    EXPECT_EQ(f.call("open_account_section", R"({"section":"payments"})"),
              std::unexpected(std::string("desktop_login_required")));
    // A ticket must not be requested on behalf of a user who has not signed in.
    EXPECT_TRUE(f.service.requests_to("POST", "/api/app/auth/web-ticket").empty());

    f.sign_in();
    EXPECT_EQ(f.call("open_account_section", R"({"section":"payments"})"),
              nlohmann::ordered_json(nullptr));
    // Two openings for four calls so far without a sign-in and one with it: the three refused
    // calls never reached the opener.
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0], "https://zilvo.example/x");
    const auto tickets = f.service.web_tickets();
    ASSERT_EQ(tickets.size(), 1u);
    // The payments section is opened as the subscription view. The ticket sits behind the # sign,
    // in the fragment, which a browser does not send in its HTTP request.
    EXPECT_EQ(opened[1], "https://app.zilvo.example/account/desktop-login#ticket=" + tickets[0] +
                             "&view=subscription");
    // The next address passes the filter, so the error can come from the opener's false answer
    // alone.
    fail = true;
    EXPECT_EQ(f.call("open_external_url", R"({"rawUrl":"https://zilvo.example/"})"),
              std::unexpected(std::string("external_open_failed")));
}

// The desktop's https handler is a recorder that writes the environment it was started with.
TEST(OpenedPrograms, StartWithTheUsersOwnValuesOfWhatTheClientChanged) {
    testing_support::TempEnv env;
    const auto data = env.root() / "xdg-data";
    const auto config = env.root() / "xdg-config";
    const auto seen = env.root() / "seen-environment";
    std::filesystem::create_directories(data / "applications");
    std::filesystem::create_directories(config);
    // The handler writes to a .part file and renames it when env has finished, so the final name
    // never shows a half-written list. The word after the script becomes $0 of the shell and the
    // address becomes $1. The temporary stream closes at the end of the statement, which puts the
    // entry on disk before the launch.
    std::ofstream(data / "applications" / "recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=sh -c 'env > " << seen.string()
        << ".part && mv " << seen.string() << ".part " << seen.string()
        << "' recorder %u\nMimeType=x-scheme-handler/https;\n";
    std::ofstream(config / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=recorder.desktop\n";
    // Points the system data folders at a folder that was never created, so handlers installed on
    // the machine do not compete with the recorder.
    env.set("XDG_DATA_DIRS", (env.root() / "none").string());
    // As the client runs: what it set for its web view, over the user's own values.
    env.set("JSC_useJIT", "0");
    env.set("GLIBC_TUNABLES", "glibc.malloc.arena_max=2:glibc.malloc.mmap_threshold=131072");
    env.set("ZILVO_KEPT", "as it is");
    // An empty optional means the user had no such variable and it must be removed; a text is the
    // user's value to put back.
    window_commands::restore_for_opened_programs(
        {{"JSC_useJIT", std::nullopt}, {"GLIBC_TUNABLES", "glibc.malloc.arena_max=2"}});

    ASSERT_TRUE(window_commands::open_with_default_handler("https://zilvo.example/help"));
    // The handler runs as a separate process, so its file is polled for at most 1000 times 20 ms,
    // about 20 seconds.
    for (int i = 0; i < 1000 && !std::filesystem::exists(seen); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The list outlives the call that set it, so it is emptied here to keep it from reaching later
    // tests in this process.
    window_commands::restore_for_opened_programs({});
    std::ifstream in(seen);
    ASSERT_TRUE(in) << "the handler never ran";
    std::stringstream text;
    text << in.rdbuf();
    // The added newline lets the first variable be found by the same "newline, name, =" search as
    // the others.
    const std::string lines = "\n" + text.str();
    EXPECT_EQ(lines.find("\nJSC_useJIT="), std::string::npos) << lines;
    // The closing newline makes this a match of the whole value; the client's longer value, which
    // goes on with a second tunable, would not match.
    EXPECT_NE(lines.find("\nGLIBC_TUNABLES=glibc.malloc.arena_max=2\n"), std::string::npos)
        << lines;
    EXPECT_NE(lines.find("\nZILVO_KEPT=as it is\n"), std::string::npos) << lines;
}

}  // namespace
}  // namespace zilvo::commands::testing
