#include "telemetry/diagnostics_report.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "service/service_fixture.hpp"
#include "storage/data_dir.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace zilvo::diagnostics_commands {
namespace {

using nlohmann::json;
using test_service::Answer;

TEST(DiagnosticsReportCategory, OnlyTheExactKnownReasonsKeepTheirName) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"auth_error", "auth_error"},
        {"storage_error", "storage_error"},
        {"network_error", "network_error"},
        {"device_conflict", "device_conflict"},
        {"update_verification_error", "update_verification_error"},
        {"Auth_error", "connection_error"},
        {" auth_error", "connection_error"},
        {"auth_error ", "connection_error"},
        {"", "connection_error"},
        {"connect_failed", "connection_error"},
    };
    for (const auto& [reason, category] : cases) {
        EXPECT_EQ(event_category(reason), category) << "'" << reason << "'";
    }
}

TEST(DiagnosticsReportShortError, HtmlAnswersBecomeTheFixedSentenceOthersAreCutTo220) {
    std::string long_russian;
    for (int i = 0; i < 300; ++i) {
        long_russian += "ж";
    }
    EXPECT_EQ(short_report_error("diagnostics upload failed: HTTP 502 Bad Gateway; server "
                                 "returned an HTML error page"),
              kHtmlAnswer);
    EXPECT_EQ(short_report_error("<!DOCTYPE html><p>oops"), kHtmlAnswer);
    EXPECT_EQ(short_report_error("<!doctype html>"), "<!doctype html>");
    EXPECT_EQ(short_report_error(long_russian), std::string(text::first_chars(long_russian, 220)));
    EXPECT_EQ(text::char_count(short_report_error(long_russian)), 220u);
    EXPECT_EQ(short_report_error("failed token=abc123"), "failed token=[REDACTED]");
}

class DiagnosticsReportFiles : public ::testing::Test {
  protected:
    void write(const std::filesystem::path& relative, std::string_view bytes) {
        const auto path = env.data_folder() / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    testing_support::TempEnv env;
};

TEST_F(DiagnosticsReportFiles, ReadinessExcerptIsTheFirst4000CharactersOfValidText) {
    EXPECT_EQ(recent_tun_failure_snapshot(), std::nullopt);
    std::string report;
    for (int i = 0; i < 5000; ++i) {
        report += "д";
    }
    write("diagnostics/latest-platform-network.txt", report);
    const auto excerpt = recent_tun_failure_snapshot();
    ASSERT_TRUE(excerpt);
    EXPECT_EQ(text::char_count(*excerpt), 4000u);
    EXPECT_EQ(*excerpt, std::string(text::first_chars(report, 4000)));

    write("diagnostics/latest-platform-network.txt", "ok\xff");
    EXPECT_EQ(recent_tun_failure_snapshot(), std::nullopt);
    write("diagnostics/latest-platform-network.txt", "short");
    env.unset("APPDATA");
    EXPECT_EQ(recent_tun_failure_snapshot(), std::nullopt);
}

TEST_F(DiagnosticsReportFiles, CoreConfigurationSummaryReadsTheTransportFromStreamSettings) {
    EXPECT_EQ(xray_config_summary(), nullptr);
    write("desktop-next-xray.json", R"({
      "inbounds": [{"protocol": "socks"}],
      "outbounds": [{"protocol": "vless", "streamSettings": {"network": "ws", "security": "tls"}}],
      "routing": {"rules": [{}, {}, {}]}
    })");
    EXPECT_EQ(xray_config_summary(), json::parse(R"({"inboundProtocol":"socks",
        "outboundProtocol":"vless","routeRules":3,"security":"tls","transport":"ws"})"));

    write("desktop-next-xray.json", R"({"inbounds": [{"protocol": 5}], "outbounds": [{}]})");
    EXPECT_EQ(xray_config_summary(), json::parse(R"({"inboundProtocol":5,
        "outboundProtocol":null,"routeRules":null,"security":null,"transport":null})"));

    write("desktop-next-xray.json",
          R"({"routing": {"rules": {}}, "inbounds": 3, "outbounds": "x"})");
    EXPECT_EQ(xray_config_summary(), json::parse(R"({"inboundProtocol":null,
        "outboundProtocol":null,"routeRules":null,"security":null,"transport":null})"));
    write("desktop-next-xray.json", "not json");
    EXPECT_EQ(xray_config_summary(), nullptr);
    write("desktop-next-xray.json", "{}");
    env.unset("APPDATA");
    EXPECT_EQ(xray_config_summary(), nullptr);
}

// ---------------------------------------------------------------------------------------------

class DiagnosticsReportSend : public testing_support::ServiceTest {
  protected:
    std::expected<ActionOutcome, std::string> report(const DiagnosticsReportInput& input,
                                                     ClientFactory make_client = {}) {
        if (!make_client) {
            make_client = [] { return backend_client::BackendClient::try_create(); };
        }
        return store_and_notify(input, settings, runtime, profile, sources, make_client);
    }
    json stored() const {
        auto text = data_dir::read_file(report_path());
        EXPECT_TRUE(text);
        auto parsed = zilvo::json::parse(text.value_or(""));
        EXPECT_TRUE(parsed) << text.value_or("");
        return parsed.value_or(json());
    }
    std::filesystem::path report_path() const {
        return env.data_folder() / "diagnostics" / "latest-error-report.json";
    }

    settings_store::DesktopSettings settings;
    runtime_state::CoreRuntimeState runtime;
    std::optional<profile_service::ProfileV2> profile;
    ReportSources sources{
        .failure_snapshot = recent_tun_failure_snapshot,
        .platform_network = [] { return std::string("ip addr: 2 interfaces"); },
        .core_log = [] { return std::string("core started"); },
        .xray_summary = xray_config_summary,
    };
};

TEST_F(DiagnosticsReportSend, WithoutSignInTheNoticeGoesToPreauthWithoutHeaders) {
    auto outcome = report({"Auth_error", "it broke"});
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, (ActionOutcome{"completed", "Отчет отправлен на хост ZILVO.",
                                       report_path().string()}));
    const auto sent = service.requests_to("POST", "/api/app/diagnostics/preauth");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("authorization"), std::nullopt);
    EXPECT_TRUE(sent[0].headers_with_prefix("x-zilvo-").empty());
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
    const auto notice = sent[0].json_body().value();
    EXPECT_EQ(notice.size(), 4u);
    EXPECT_EQ(notice["appVersion"], "2.5.1");
    EXPECT_EQ(notice["event"], "connection_error");
    EXPECT_EQ(notice["platform"], "windows");
    EXPECT_TRUE(
        std::regex_match(notice["eventId"].get<std::string>(),
                         std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                    "[0-9a-f]{12}")));
    EXPECT_EQ(stored()["reason"], "Auth_error");  // unchanged, not the category
    EXPECT_EQ(stored().dump().find(notice["eventId"].get<std::string>()), std::string::npos);
}

TEST_F(DiagnosticsReportSend, SignedInNoticeCarriesTheBearerAndDeviceHeaders) {
    const std::string token = service.add_account();
    settings.profile_token = token;
    auto outcome = report({"auth_error", std::nullopt});
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->status, "completed");
    const auto sent = service.requests_to("POST", "/api/app/diagnostics");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("authorization"), "Bearer " + token);
    EXPECT_FALSE(sent[0].headers_with_prefix("x-zilvo-").empty());
    EXPECT_EQ(service.diagnostics_notices().at(0)["event"], "auth_error");
}

TEST_F(DiagnosticsReportSend, ABlankTokenChoosesTheSignedInPathButSendsNoCredentials) {
    settings.profile_token = "   ";
    auto outcome = report({"network_error", std::nullopt});
    ASSERT_TRUE(outcome) << outcome.error();
    const auto sent = service.requests_to("POST", "/api/app/diagnostics");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("authorization"), std::nullopt);
    EXPECT_TRUE(sent[0].headers_with_prefix("x-zilvo-").empty());
    // The service refuses it (no bearer): the report stays, the reply says so.
    EXPECT_EQ(outcome->status, "unavailable");
    EXPECT_TRUE(std::filesystem::exists(report_path()));
}

TEST_F(DiagnosticsReportSend, FailedDeliveriesGiveTheShortenedFailureText) {
    service.enqueue("POST", "/api/app/diagnostics/preauth", Answer::html(502));
    auto html = report({"x", std::nullopt});
    ASSERT_TRUE(html);
    EXPECT_EQ(*html, (ActionOutcome{"unavailable",
                                    "Отчет сохранен локально. Отправка на хост не прошла: backend "
                                    "вернул HTML-страницу вместо API-ответа.",
                                    report_path().string()}));

    service.enqueue("POST", "/api/app/diagnostics/preauth",
                    Answer::text(400, "  bad notice token=abc " + std::string(500, 'z')));
    auto plain = report({"x", std::nullopt});
    ASSERT_TRUE(plain);
    const std::string failure =
        "diagnostics upload failed: HTTP 400 Bad Request; bad notice token=[REDACTED] " +
        std::string(500, 'z');
    EXPECT_EQ(plain->message, std::string(kNotDelivered) + failure.substr(0, 220));
}

TEST_F(DiagnosticsReportSend, AClientThatCannotBeBuiltIsAnUnavailableReplyAndTheReportStays) {
    auto outcome = report({"x", std::nullopt}, [] {
        backend_client::ClientLimits broken;
        broken.connect = std::chrono::milliseconds(0);
        return backend_client::BackendClient::try_create(broken);
    });
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->status, "unavailable");
    EXPECT_TRUE(outcome->message.starts_with(std::string(kNotDelivered) + "http client error: "))
        << outcome->message;
    EXPECT_TRUE(std::filesystem::exists(report_path()));
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(DiagnosticsReportSend, AFolderThatCannotBeCreatedFailsAndSendsNothing) {
    std::ofstream(env.root() / "blocker") << "x";
    env.set("APPDATA", (env.root() / "blocker").string());
    auto outcome = report({"x", std::nullopt});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), std::make_error_code(std::errc::not_a_directory).message());
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(DiagnosticsReportSend, TheFileHoldsEveryPartWithKeysInByteOrder) {
    settings.profile_token = "tok_never_in_the_file";
    settings.diagnostics_enabled = false;  // reported and sent all the same
    service.add_account({.token = "tok_never_in_the_file"});
    profile_service::ProfileV2 held;
    held.servers.resize(3);
    held.user.status = "active";
    profile = held;
    std::filesystem::create_directories(env.data_folder());
    std::ofstream(env.data_folder() / "desktop-next-xray.json")
        << R"({"outbounds":[{"protocol":"vless","streamSettings":{"network":"grpc"}}]})";
    ASSERT_TRUE(report({"storage_error", "disk full"}));

    const auto text = data_dir::read_file(report_path()).value();
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(text.find("tok_never_in_the_file"), std::string::npos);
    const auto doc = stored();
    std::vector<std::string> keys;
    for (const auto& [key, value] : doc.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"coreLog", "failureSnapshot", "message",
                                              "platformNetwork", "profile", "reason", "runtime",
                                              "schema", "settings", "xrayConfigSummary"}));
    EXPECT_EQ(doc["schema"], "zilvo.desktop.diagnostics.v1");
    EXPECT_EQ(doc["coreLog"], "core started");
    EXPECT_EQ(doc["platformNetwork"], "ip addr: 2 interfaces");
    EXPECT_EQ(doc["failureSnapshot"], nullptr);
    EXPECT_EQ(doc["profile"], json::parse(R"({"deviceAccess":null,"profileSchema":2,
        "serversCount":3,"subscriptionStatus":"active","userStatus":"active"})"));
    EXPECT_EQ(doc["xrayConfigSummary"]["transport"], "grpc");
    EXPECT_EQ(doc["settings"]["hasProfileToken"], true);
    EXPECT_EQ(doc["settings"].size(), 12u);
    EXPECT_EQ(doc["runtime"].size(), 11u);
    EXPECT_EQ(service.diagnostics_notices().at(0)["event"], "storage_error");
}

TEST_F(DiagnosticsReportSend, SecretsInsideValuesAndAtLineStartsNeverReachTheFile) {
    runtime.last_error = R"(core failed: password="p@ss \"quoted\" word" and more)";
    sources.platform_network = [] {
        return std::string(
            "Interface eth0\n"
            "token=tok_network_secret\n"
            "5f3c1b2a-8d4e-4f6a-9b0c-1d2e3f405162 device\n"
            "secret: \"inner\\\"escaped\"\n");
    };
    ASSERT_TRUE(report({"x", std::nullopt}));
    const auto text = data_dir::read_file(report_path()).value();
    for (std::string_view secret :
         {"p@ss", "quoted", "tok_network_secret", "5f3c1b2a", "inner", "escaped"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
    }
    const auto doc = stored();
    EXPECT_TRUE(doc["platformNetwork"].get<std::string>().starts_with("Interface eth0\n"));
}

}  // namespace
}  // namespace zilvo::diagnostics_commands
