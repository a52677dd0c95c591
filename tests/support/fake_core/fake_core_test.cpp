// The fake core as tests of the engine will meet it: the core's command lines, a working proxy
// on loopback, its statistics endpoint, and the scripted failures.

#include <net/if.h>
#include <signal.h>

#include "support/fake_core/fake_core_harness.hpp"

namespace {

using namespace zilvo::fake_core_harness;

TEST_F(FakeCoreTest, VersionPrintsTheCoreBanner) {
    const Result result = run_core({"version"}, dir_.path());
    ASSERT_TRUE(result.exit);
    EXPECT_TRUE(result.exit->exited);
    EXPECT_EQ(result.exit->code, 0);
    std::istringstream lines(result.out);
    std::string first;
    std::string second;
    std::getline(lines, first);
    std::getline(lines, second);
    // regex_match() must cover the whole line, so trailing text fails too. A line such as "Xray
    // 26.7.11 (Xray, Penetrates Everything.) 0a1b2c3 (go1.25.0 linux/amd64)" fits. The platform is
    // fixed text, whatever machine runs the test.
    EXPECT_TRUE(std::regex_match(first, std::regex(R"(Xray \d+\.\d+\.\d+ \(Xray, Penetrates )"
                                                   R"(Everything\.\) [0-9a-f]{7} \(go\d+\.\d+)"
                                                   R"(\.\d+ linux/amd64\))")))
        << first;
    EXPECT_FALSE(second.empty());
}

TEST_F(FakeCoreTest, CommandLineFormsAndErrors) {
    const fs::path config = write("c.json", proxy_document().dump());
    // Covers the long and the short flag, one and two dashes, a value joined by an equals sign,
    // and a call without the run command. All must reach the same check.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"run", "-test", "-config", config.string()},
                                               {"run", "-test", "-c", config.string()},
                                               {"run", "--test", "-config=" + config.string()},
                                               {"-test", "-c", config.string()}}) {
        const Result result = run_core(args, dir_.path());
        ASSERT_TRUE(result.exit);
        EXPECT_EQ(result.exit->code, 0) << args.back();
        EXPECT_TRUE(result.out.ends_with("Configuration OK.\n")) << result.out;
    }
    // Usage errors end with 2, and the flag message goes to standard error. A configuration that
    // cannot be read ends with 23 and is reported on standard output.
    const Result unknown = run_core({"frobnicate"}, dir_.path());
    EXPECT_EQ(unknown.exit->code, 2);
    const Result flag = run_core({"run", "-nonsense"}, dir_.path());
    EXPECT_EQ(flag.exit->code, 2);
    EXPECT_NE(flag.err.find("flag provided but not defined: -nonsense"), std::string::npos);
    const Result missing = run_core({"run", "-test", "-config", "absent.json"}, dir_.path());
    EXPECT_EQ(missing.exit->code, 23);
    EXPECT_NE(missing.out.find("Failed to start: "), std::string::npos);
}

TEST_F(FakeCoreTest, WithoutConfigArgumentReadsStandardInput) {
    const fs::path config = write("piped.json", proxy_document().dump());
    // No -config is given, so the document arrives through the file that Core opens as descriptor
    // 0.
    const Result piped = run_core({"run", "-test"}, dir_.path(), {}, 15s, config);
    EXPECT_EQ(piped.exit->code, 0) << piped.out;
    // The supervisor's null device gives an empty document, which the core refuses.
    const Result empty = run_core({"run", "-test"}, dir_.path());
    EXPECT_EQ(empty.exit->code, 23);
    EXPECT_NE(empty.out.find("failed to parse json config"), std::string::npos);
}

class FakeCoreRunTest : public FakeCoreTest {
  protected:
    // Starts the core on a proxy-mode document with free ports, edited as the test needs.
    std::unique_ptr<Core> start(std::optional<json> script = std::nullopt,
                                const std::function<void(json&)>& edit = {}) {
        // Ports are chosen anew on each call and kept in the fixture for the requests that follow.
        // The core may not be listening yet on return, so tests wait for serving() or a log line
        // before they connect.
        proxy_port_ = free_port();
        metrics_port_ = free_port();
        json doc = document(http_inbound(proxy_port_), reality_outbound(), metrics_port_);
        // The edit runs after the ports are filled in and just before saving, so it can replace
        // the inbound or drop a whole section.
        if (edit) {
            edit(doc);
        }
        const fs::path config = write("desktop-next-xray.json", doc.dump(2));
        std::optional<fs::path> control_path;
        if (script) {
            control_path = control(*script);
        }
        return std::make_unique<Core>(std::vector<std::string>{"run", "-config", config.string()},
                                      dir_.path(), control_path);
    }
    bool serving(Core& core) {
        // Waiting also stops when the core has ended, so a failed start is reported at once
        // instead of after the full limit. The running() check after it tells the two reasons
        // apart, and also catches a core that printed its start line and then exited.
        return eventually([&] {
                   return core.out().find("core: Xray 26.7.11 started") != std::string::npos ||
                          !core.running();
               }) &&
               core.running();
    }
    std::pair<std::uint64_t, std::uint64_t> proxy_counters() {
        const auto vars = debug_vars(metrics_port_);
        // debug_vars() can hold a discarded value after bad JSON, hence the is_object() check. The
        // expectation does not stop the test, so an answer without statistics reads as two zeros.
        // Uplink comes first, as in counts().
        EXPECT_TRUE(vars && vars->is_object());
        if (!vars || !vars->contains("stats")) {
            return {0, 0};
        }
        const json& proxy = (*vars)["stats"]["outbound"]["proxy"];
        return {proxy.value("uplink", std::uint64_t{0}), proxy.value("downlink", std::uint64_t{0})};
    }
    int proxy_port_ = 0;
    int metrics_port_ = 0;
};

TEST_F(FakeCoreRunTest, ProxiesAbsoluteFormRequestsAndCountsTheirBytes) {
    PageServer page;
    auto core = start();
    ASSERT_TRUE(serving(*core)) << core->out();
    EXPECT_EQ(proxy_counters(), counts(0, 0));

    const std::string url = "http://127.0.0.1:" + std::to_string(page.port()) + "/page?x=1";
    const std::string answer = talk(
        proxy_port_, "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(page.port()) +
                         "\r\nProxy-Connection: keep-alive\r\nUser-Agent: test\r\n\r\n");
    EXPECT_EQ(answer, PageServer::kAnswer);

    const auto requests = page.requests();
    ASSERT_EQ(requests.size(), 1U);
    // A proxy is given the absolute URL in the request line; the target must see only the path and
    // query, without the header meant for the proxy.
    EXPECT_TRUE(requests[0].starts_with("GET /page?x=1 HTTP/1.1\r\n")) << requests[0];
    EXPECT_EQ(requests[0].find("Proxy-Connection"), std::string::npos);
    EXPECT_NE(requests[0].find("User-Agent: test\r\n"), std::string::npos);
    // Uplink is compared with the request as the page received it, not as it was sent to the
    // proxy, since the request line was rewritten and a header dropped on the way.
    EXPECT_EQ(proxy_counters(), counts((requests[0].size()), answer.size()));

    const auto vars = debug_vars(metrics_port_);
    ASSERT_TRUE(vars);
    EXPECT_TRUE((*vars)["stats"]["outbound"].contains("direct"));
    EXPECT_TRUE((*vars)["stats"]["inbound"].empty());  // no inbound counters were asked for
    EXPECT_TRUE(vars->contains("memstats"));
    EXPECT_NE(core->out().find("accepted tcp:127.0.0.1:" + std::to_string(page.port()) +
                               " [zilvo-in -> proxy]"),
              std::string::npos);
}

TEST_F(FakeCoreRunTest, ProxiesConnectTunnelsAndCountsTheirBytes) {
    PageServer page;
    auto core = start();
    ASSERT_TRUE(serving(*core)) << core->out();
    // The tunnel needs two steps on one socket, the CONNECT head and then the inner request, so
    // talk(), which sends once and reads to the end, does not fit.
    const int fd = connect_loopback(proxy_port_);
    ASSERT_GE(fd, 0);
    const std::string target = "127.0.0.1:" + std::to_string(page.port());
    send_text(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    EXPECT_EQ(read_until(fd, "\r\n\r\n"), "HTTP/1.1 200 Connection established\r\n\r\n");
    const std::string request = "GET /inner HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    send_text(fd, request);
    const std::string answer = read_all(fd);
    ::close(fd);
    EXPECT_EQ(answer, PageServer::kAnswer);
    ASSERT_EQ(page.requests().size(), 1U);
    // Inside the tunnel the bytes pass unchanged. The counters match the inner request and answer
    // alone, so the CONNECT head and the 200 reply are not counted.
    EXPECT_EQ(page.requests()[0], request);
    EXPECT_EQ(proxy_counters(), counts((request.size()), answer.size()));
}

TEST_F(FakeCoreRunTest, RoutesByRulesAndReachesOnlyLoopback) {
    PageServer page;
    // Split tunnelling sends "localhost" direct; a blocked port range is dropped.
    auto core = start(std::nullopt, [](json& doc) {
        doc["routing"]["rules"].push_back(
            {{"domain", {"domain:localhost"}}, {"outboundTag", "direct"}, {"type", "field"}});
        doc["routing"]["rules"].push_back(
            {{"outboundTag", "block"}, {"port", "1-1023"}, {"type", "field"}});
    });
    ASSERT_TRUE(serving(*core)) << core->out();

    const std::string port = std::to_string(page.port());
    EXPECT_EQ(
        talk(proxy_port_, "GET http://localhost:" + port + "/ HTTP/1.1\r\nHost: localhost\r\n\r\n"),
        PageServer::kAnswer);
    const auto vars = debug_vars(metrics_port_);
    ASSERT_TRUE(vars);
    EXPECT_GT((*vars)["stats"]["outbound"]["direct"]["downlink"].get<std::uint64_t>(), 0U);
    EXPECT_EQ((*vars)["stats"]["outbound"]["proxy"]["downlink"].get<std::uint64_t>(), 0U);

    // Port 80 lies in 1-1023, so the block rule applies and the connection closes without a byte.
    // Port 8080 lies outside that range, so the next request gets past the rule and is answered
    // with 502 because its target is not loopback.
    EXPECT_EQ(talk(proxy_port_, "GET http://127.0.0.1:80/ HTTP/1.1\r\nHost: x\r\n\r\n"), "");
    EXPECT_TRUE(talk(proxy_port_, "GET http://192.0.2.1:8080/ HTTP/1.1\r\nHost: x\r\n\r\n")
                    .starts_with("HTTP/1.1 502"));
    // A path alone names no target in the request line, which the proxy answers with 400.
    EXPECT_TRUE(talk(proxy_port_, "GET /origin-form HTTP/1.1\r\nHost: x\r\n\r\n")
                    .starts_with("HTTP/1.1 400"));
    // Only the localhost request may have reached the page; the three refused ones leave no trace
    // there.
    EXPECT_EQ(page.requests().size(), 1U);
    EXPECT_NE(core->out().find("only loopback targets are forwarded"), std::string::npos);
}

TEST_F(FakeCoreRunTest, StatisticsFollowTheConfiguredSwitches) {
    // Only the stats section goes; the policy switches stay. The endpoint must still answer, but
    // without counters.
    auto core = start(std::nullopt, [](json& doc) { doc.erase("stats"); });
    ASSERT_TRUE(serving(*core)) << core->out();
    const auto vars = debug_vars(metrics_port_);
    ASSERT_TRUE(vars);
    EXPECT_FALSE(vars->contains("stats"));
    EXPECT_TRUE(talk(metrics_port_, "GET /other HTTP/1.1\r\nConnection: close\r\n\r\n")
                    .starts_with("HTTP/1.1 404"));
}

// As the real core's metrics server: one connection serves request after request until the
// client asks for it to be closed.
TEST_F(FakeCoreRunTest, MetricsConnectionServesUntilTheClientAsksToClose) {
    auto core = start();
    ASSERT_TRUE(serving(*core)) << core->out();
    const int fd = connect_loopback(metrics_port_);
    ASSERT_GE(fd, 0);
    // The second round shows that the connection survived the first answer.
    for (int i = 0; i < 2; ++i) {
        send_text(fd, "GET /debug/vars HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const std::string head = read_until(fd, "\r\n\r\n");
        ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
        EXPECT_EQ(head.find("Connection: close"), std::string::npos) << head;
        const std::size_t at = head.find("Content-Length: ");
        ASSERT_NE(at, std::string::npos) << head;
        // "Content-Length: " is 16 characters long, so the number begins at at + 16, and stoul()
        // stops at the line end.
        const std::size_t length = std::stoul(head.substr(at + 16));
        std::string body(length, '\0');
        // MSG_WAITALL collects the whole body even when it arrives in pieces. Exactly length bytes
        // are taken, so the next read_until() begins at the next head.
        ASSERT_EQ(::recv(fd, body.data(), length, MSG_WAITALL), static_cast<ssize_t>(length));
        EXPECT_FALSE(json::parse(body, nullptr, false).is_discarded()) << body;
    }
    send_text(fd, "GET /debug/vars HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const std::string last = read_all(fd);  // ends when the core closes the connection
    ::close(fd);
    EXPECT_TRUE(last.starts_with("HTTP/1.1 200")) << last;
    EXPECT_NE(last.find("Connection: close"), std::string::npos) << last;
}

TEST_F(FakeCoreRunTest, TunnelInboundLeavesTheHostNetworkAlone) {
    // The tunnel replaces the HTTP inbound, so nothing serves proxy_port_ here and the metrics
    // port is the one to ask.
    auto core = start(std::nullopt, [](json& doc) { doc["inbounds"][0] = tun_inbound(); });
    ASSERT_TRUE(serving(*core)) << core->out();
    EXPECT_NE(core->out().find("would create adapter \"zilvo-tun0\""), std::string::npos);
    // if_nametoindex() gives 0 when no interface has the name, so the adapter was only logged.
    EXPECT_EQ(::if_nametoindex("zilvo-tun0"), 0U);
    EXPECT_TRUE(debug_vars(metrics_port_));
}

TEST_F(FakeCoreRunTest, EndsWithZeroOnTerminationSignals) {
    for (const int number : {SIGTERM, SIGINT}) {
        auto core = start();
        ASSERT_TRUE(serving(*core)) << core->out();
        core->signal(number);
        const auto exit = core->wait_for(15s);
        ASSERT_TRUE(exit);
        // The core must catch the signal and end by itself. Dying from SIGTERM would give exited
        // false and code 15.
        EXPECT_TRUE(exit->exited);
        EXPECT_EQ(exit->code, 0);
    }
}

TEST_F(FakeCoreRunTest, FailuresToLoadOrStartUseTheCoreCodes) {
    const int busy = free_port();
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(busy));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    // The test itself listens on this port, and holder stays open until run_core() has returned,
    // so the core cannot bind it. The metrics port is a free one, which leaves the inbound as the
    // cause.
    const fs::path taken =
        write("taken.json", document(http_inbound(busy), reality_outbound(), free_port()).dump());
    const Result start_failure = run_core({"run", "-config", taken.string()}, dir_.path());
    ::close(holder);
    ASSERT_TRUE(start_failure.exit);
    EXPECT_EQ(start_failure.exit->code, 255);
    EXPECT_NE(start_failure.out.find("Failed to start: main: failed to start server"),
              std::string::npos);
    EXPECT_NE(start_failure.out.find("address already in use"), std::string::npos);

    // Only the user id differs from a document that loads. Refusing it is a load error with code
    // 23, while the taken port was met after loading and gave 255.
    const fs::path broken =
        write("broken.json",
              with(proxy_document(), "/outbounds/0/settings/vnext/0/users/0/id", "x").dump());
    const Result load_failure = run_core({"run", "-config", broken.string()}, dir_.path());
    EXPECT_EQ(load_failure.exit->code, 23);
    EXPECT_NE(load_failure.out.find("Failed to start: "), std::string::npos);
}

TEST_F(FakeCoreRunTest, ScriptedExitAtOnceAndLater) {
    // An exit code alone ends the core before it prints its start line; with exit_after_ms, as
    // below, it starts first and ends later.
    auto at_once = start(json{{"run", {{"exit_code", 3}}}});
    const auto first = at_once->wait_for(15s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->code, 3);
    EXPECT_EQ(at_once->out().find("started"), std::string::npos);

    auto later = start(json{{"run", {{"exit_code", 7}, {"exit_after_ms", 300}}}});
    const auto second = later->wait_for(15s);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->code, 7);
    EXPECT_NE(later->out().find("core: Xray 26.7.11 started"), std::string::npos);
    EXPECT_NE(later->out().find("exiting with code 7"), std::string::npos);

    // Ends only when told to, serving until then.
    auto told = start(json{{"run", {{"exit_code", 9}, {"exit_on_signal", true}}}});
    ASSERT_TRUE(serving(*told)) << told->out();
    EXPECT_TRUE(told->running());
    // Sent only after serving() has succeeded, since by default SIGUSR1 would end a process that
    // has not yet set up its handling.
    told->signal(SIGUSR1);
    const auto third = told->wait_for(15s);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->code, 9);
    EXPECT_NE(told->out().find("exiting with code 9 on SIGUSR1"), std::string::npos);
}

TEST_F(FakeCoreRunTest, ScriptedReadinessFailureNeverListens) {
    auto core = start(json{{"run", {{"listen", false}}}});
    // The log line is awaited first: a refused connection right after the spawn would prove
    // nothing, as the core might not have got that far.
    ASSERT_TRUE(eventually([&] { return core->out().find("not listening") != std::string::npos; }));
    EXPECT_TRUE(core->running());
    EXPECT_FALSE(accepts(proxy_port_));
    EXPECT_FALSE(accepts(metrics_port_));
}

TEST_F(FakeCoreRunTest, ScriptedListeningDelay) {
    auto core = start(json{{"run", {{"listen_delay_ms", 3000}}}});
    ASSERT_TRUE(
        eventually([&] { return core->out().find("listening delayed") != std::string::npos; }));
    // The 3000 ms delay leaves room for this check between the log line and the moment the ports
    // open.
    EXPECT_FALSE(accepts(proxy_port_));
    ASSERT_TRUE(serving(*core)) << core->out();
    EXPECT_TRUE(accepts(proxy_port_));
    EXPECT_TRUE(debug_vars(metrics_port_));
}

TEST_F(FakeCoreTest, ScriptedConfigurationTestHangs) {
    const fs::path config = write("c.json", proxy_document().dump());
    // The core outlasts the limit of 1s, so exit stays empty, and the Core destructor inside
    // run_core() kills the process.
    const Result result = run_core({"run", "-test", "-config", config.string()}, dir_.path(),
                                   control({{"test", {{"hang", true}}}}), 1s);
    EXPECT_FALSE(result.exit);  // still running when the time was up
}

TEST_F(FakeCoreTest, ScriptedOutputs) {
    const fs::path config = write("c.json", proxy_document().dump());
    const std::string leak = std::string("user ") + kUuid + " token=abcdef0123456789\n";

    // Without a scripted exit code the given text comes first and the normal check still follows
    // it. The two streams must stay apart.
    const Result test = run_core({"run", "-test", "-config", config.string()}, dir_.path(),
                                 control({{"test", {{"output", leak}, {"stderr", "warn\n"}}}}));
    EXPECT_EQ(test.exit->code, 0);
    EXPECT_TRUE(test.out.starts_with(leak)) << test.out;
    EXPECT_NE(test.out.find("Configuration OK."), std::string::npos);
    EXPECT_EQ(test.err, "warn\n");

    // A scripted exit code alone takes the place of the check, with no text on either stream.
    const Result silent = run_core({"run", "-test", "-config", config.string()}, dir_.path(),
                                   control({{"test", {{"exit_code", 1}}}}));
    EXPECT_EQ(silent.exit->code, 1);
    EXPECT_EQ(silent.out + silent.err, "");

    // For the version command the scripted output replaces the banner instead of coming before it.
    const Result version =
        run_core({"version"}, dir_.path(), control({{"version", {{"output", "Xray v26.7\n"}}}}));
    EXPECT_EQ(version.exit->code, 0);
    EXPECT_EQ(version.out, "Xray v26.7\n");

    const Result hanging =
        run_core({"version"}, dir_.path(), control({{"version", {{"hang", true}}}}), 1s);
    EXPECT_FALSE(hanging.exit);
}

TEST_F(FakeCoreTest, ControlFileRecordsEveryStartAndRefusesTypos) {
    const fs::path log = dir_.path() / "starts.jsonl";
    // The file named by record gets one JSON line for each start, so both runs share a log. The
    // second is recorded although x.json does not exist.
    const fs::path script = control({{"record", log.string()}});
    run_core({"version"}, dir_.path(), script);
    run_core({"run", "-test", "-config", "x.json"}, dir_.path(), script);
    std::istringstream lines(read_file(log));
    std::string line;
    std::vector<json> starts;
    while (std::getline(lines, line)) {
        starts.push_back(json::parse(line));
    }
    ASSERT_EQ(starts.size(), 2U);
    EXPECT_EQ(starts[0]["args"], json({"version"}));
    EXPECT_EQ(starts[1]["args"], json({"run", "-test", "-config", "x.json"}));
    EXPECT_GT(starts[1]["pid"].get<int>(), 0);

    // The mistake is in the run section while the command is version, so the control file is
    // checked beyond the part in use. A control file that is missing is refused with the same
    // code.
    const Result typo = run_core({"version"}, dir_.path(), control({{"run", {{"exitcode", 1}}}}));
    EXPECT_EQ(typo.exit->code, 2);
    EXPECT_NE(typo.err.find("unknown key \"run.exitcode\""), std::string::npos);
    const Result missing = run_core({"version"}, dir_.path(), dir_.path() / "absent.json");
    EXPECT_EQ(missing.exit->code, 2);
}

}  // namespace
