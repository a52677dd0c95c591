// The engine's error kinds with their three faces, and the module's small pure functions.

#include "engine/vpn_engine_errors.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace zilvo::vpn_engine {
namespace {

using Kind = VpnEngineError::Kind;

// One row of the table. `outcome_class` needs only the kind, while `user_facing_error` takes the
// whole error, because a device denial shows the message it carries instead of a fixed text.
struct KindCase {
    VpnEngineError error;
    const char* display;
    const char* user;
    const char* outcome;
};

// A kind that carries a detail puts its own prefix before it in the display text, so a nested
// failure reads from the outside in: "backend failed: " and then the backend's own sentence. The
// user text leaves that detail out, except for a device denial. The cancelled and superseded kinds
// differ in display but share one user text and the class "cancelled".
TEST(VpnEngineErrors, EveryKindHasItsDisplayUserTextAndOutcomeClass) {
    const KindCase cases[] = {
        {VpnEngineError::of(Kind::NoPhysicalRoute), "no physical route is available",
         "Ожидаем восстановления сети.", "network"},
        {VpnEngineError::of(Kind::SubscriptionInactive), "subscription is inactive",
         "Подписка закончилась или неактивна. Продлите подписку и обновите профиль.", "access"},
        {VpnEngineError::of(Kind::ProfileTokenNotConnected), "profile token is not connected",
         "Не выполнен вход. Снова войдите в аккаунт ZILVO.", "access"},
        {VpnEngineError::device_denied("Лимит устройств исчерпан."),
         "device access denied: Лимит устройств исчерпан.", "Лимит устройств исчерпан.", "access"},
        {VpnEngineError::route_selection("no available server in profile"),
         "route selection failed: no available server in profile",
         "Не удалось подобрать рабочий сервер. Попробуйте позже или выберите другой сервер.",
         "runtime"},
        {VpnEngineError::backend(backend_client::BackendClientError::rejected(410)),
         "backend failed: desktop profile authorization rejected: HTTP 410 Gone",
         "Не удалось получить профиль или конфигурацию VPN. Проверьте интернет и попробуйте еще "
         "раз.",
         "network"},
        {VpnEngineError::xray_config(
             singbox_config_builder::SingBoxConfigError::invalid_config("no outbounds")),
         "xray config failed: invalid sing-box config: no outbounds",
         "Получена некорректная конфигурация VPN. Попробуйте другой сервер.", "runtime"},
        {VpnEngineError::xray_process({"xray check timeout"}),
         "xray process failed: xray process error: xray check timeout",
         "Не удалось запустить VPN runtime. Пробуем другой маршрут или повторите позже.",
         "runtime"},
        // The Linux client names its own system in the user's texts.
        {VpnEngineError::platform("platform error: gsettings failed"),
         "platform failed: platform error: gsettings failed",
         "Не удалось применить сетевые настройки Linux. Запустите восстановление сети.", "runtime"},
        {VpnEngineError::readiness("xray stopped during the connectivity probe"),
         "vpn readiness failed: xray stopped during the connectivity probe",
         "VPN-ядро запустилось, но Linux TUN не подтвердил выход в интернет. Проверьте "
         "диагностику или выберите другой сервер.",
         "network"},
        {VpnEngineError::of(Kind::OperationCancelled), "operation cancelled",
         "Операция отменена: уже выполняется более новое действие.", "cancelled"},
        {VpnEngineError::superseded(), "operation superseded",
         "Операция отменена: уже выполняется более новое действие.", "cancelled"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        // The display text doubles as the row's label in a failure message, since the rows have no
        // names of their own.
        EXPECT_EQ(user_facing_error(c.error), c.user) << c.display;
        EXPECT_EQ(outcome_class(c.error.kind), c.outcome) << c.display;
    }
}

// The wording depends on the message inside the process error, compared without regard to case.
// The second row contains both "xray" and "NOT FOUND" as well as "WINTUN.DLL", so the driver's
// text has to win over the missing core's. The third row names xray but has no "not found", so it
// falls back to the general text.
TEST(VpnEngineErrors, CoreFailuresNameAMissingCoreOrDriverWhateverTheCase) {
    const struct {
        const char* message;
        const char* user;
    } cases[] = {
        {"packaged Xray binary not found",
         "Не найден runtime-файл xray. Переустановите ZILVO VPN."},
        {"xray check failed: failed to load WINTUN.DLL NOT FOUND in bin",
         "Не найден wintun.dll рядом с xray.exe. Переустановите ZILVO VPN от имени "
         "администратора."},
        {"packaged component integrity check failed: xray",
         "Не удалось запустить VPN runtime. Пробуем другой маршрут или повторите позже."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(user_facing_error(VpnEngineError::xray_process({c.message})), c.user)
            << c.message;
    }
}

// The answer comes from the kind of backend error and not from its wording: a 401 rejection
// counts, while a missing sign-in and a plain message that merely mentions an HTTP status do not.
TEST(VpnEngineErrors, OnlyARefusedSignInIsARejection) {
    using backend_client::BackendClientError;
    EXPECT_TRUE(VpnEngineError::backend(BackendClientError::rejected(401)).is_sign_in_rejected());
    EXPECT_FALSE(
        VpnEngineError::backend(BackendClientError::not_connected()).is_sign_in_rejected());
    EXPECT_FALSE(
        VpnEngineError::backend(BackendClientError::message("sing-box config failed: HTTP 500"))
            .is_sign_in_rejected());
}

// The two statuses are judged against different word lists, and one match in either is enough.
// "cancelled" counts for the subscription but not for the user, and "banned" the other way round.
// Case is ignored but spaces are not trimmed, so "EXPIRED" matches and " expired" does not. An
// absent user status never makes a profile inactive.
TEST(VpnEngineErrors, InactiveSubscriptionOrUser) {
    const struct {
        const char* subscription;
        std::optional<std::string> user;
        bool inactive;
    } cases[] = {
        {"active", std::nullopt, false}, {"Cancelled", std::nullopt, true},
        {"EXPIRED", std::nullopt, true}, {"active", "cancelled", false},
        {"active", "banned", true},      {"active", "Blocked", true},
        {"banned", std::nullopt, false}, {" expired", std::nullopt, false},
        {"active", "inactive ", false},  {"disabled", "active", true},
    };
    for (const auto& c : cases) {
        // A new profile for each row keeps the statuses of the row before from deciding this one.
        profile_service::ProfileV2 profile;
        profile.user.subscription_status = c.subscription;
        profile.user.status = c.user;
        EXPECT_EQ(subscription_is_inactive(profile), c.inactive)
            << c.subscription << " / " << c.user.value_or("(none)");
    }
}

TEST(VpnEngineErrors, SecondsSinceEpochAsDecimalText) {
    using std::chrono::system_clock;
    // The fraction is cut off and not rounded: 1700000000.999 seconds still gives "1700000000".
    EXPECT_EQ(seconds_since_epoch(system_clock::time_point{} + std::chrono::seconds(1700000000) +
                                  std::chrono::milliseconds(999)),
              "1700000000");
    // A time before the epoch is held at zero; one day earlier gives "0" and not "-86400".
    EXPECT_EQ(seconds_since_epoch(system_clock::time_point{} - std::chrono::hours(24)), "0");
    EXPECT_EQ(seconds_since_epoch(system_clock::time_point{}), "0");
    // The current time can't be compared with a fixed value, so only its form is checked. A first
    // digit other than zero tells it from the "0" given for the epoch and earlier times.
    const std::string now = chrono_like_now();
    EXPECT_FALSE(now.empty());
    EXPECT_NE(now.front(), '0');
}

}  // namespace
}  // namespace zilvo::vpn_engine
