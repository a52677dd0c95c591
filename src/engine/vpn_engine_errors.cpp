/*
 * Turns one engine error into three forms: an English technical text, a Russian sentence for the
 * user and a short outcome class. The two texts switch on the kind and, where they need the words
 * of a wrapped lower-level error, fetch them through one shared helper; the class comes from a
 * table indexed by the kind's number. A kind added to the enum therefore needs a place in both
 * switches and in that table. The other helpers judge a profile's status words and format clock
 * times. Nothing here keeps state, so calls need no particular order.
 */
#include "engine/vpn_engine_errors.hpp"

#include <fmt/format.h>

#include <array>
#include <string>

#include "support/text.hpp"

namespace zilvo::vpn_engine {
namespace {

using Kind = VpnEngineError::Kind;

// The user's own system, by the name they know it by.
#ifdef _WIN32
constexpr std::string_view kPlatformName = "Windows";
#else
constexpr std::string_view kPlatformName = "Linux";
#endif

// Asks the variant for each error type in turn, since get_if gives null for an alternative that is
// not held. An error built without a cause holds monostate and yields an empty string, so a
// caller's prefix then stands alone, as in "backend failed: ".
std::string cause_display(const VpnEngineError& error) {
    if (const auto* backend = std::get_if<backend_client::BackendClientError>(&error.cause)) {
        return backend->display();
    }
    if (const auto* config =
            std::get_if<singbox_config_builder::SingBoxConfigError>(&error.cause)) {
        return config->message();
    }
    if (const auto* process = std::get_if<xray_process::XrayProcessError>(&error.cause)) {
        return process->display();
    }
    return {};
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

std::string VpnEngineError::display() const {
    // Without a default label, a compiler that warns about unhandled enumerators can point out a
    // new kind here; the return after the switch serves only values outside the enum.
    switch (kind) {
        case Kind::NoPhysicalRoute:
            return "no physical route is available";
        case Kind::SubscriptionInactive:
            return "subscription is inactive";
        case Kind::ProfileTokenNotConnected:
            return "profile token is not connected";
        case Kind::DeviceAccessDenied:
            return "device access denied: " + text;
        case Kind::RouteSelection:
            return "route selection failed: " + text;
        case Kind::Backend:
            return "backend failed: " + cause_display(*this);
        case Kind::XrayConfig:
            return "xray config failed: " + cause_display(*this);
        case Kind::XrayProcess:
            return "xray process failed: " + cause_display(*this);
        case Kind::Platform:
            return "platform failed: " + text;
        case Kind::VpnReadiness:
            return "vpn readiness failed: " + text;
        case Kind::OperationCancelled:
            return "operation cancelled";
        case Kind::OperationSuperseded:
            return "operation superseded";
    }
    return {};
}

// Both the kind and the held cause must agree: a Backend error built through of() has no cause,
// and the null test keeps it from being dereferenced.
bool VpnEngineError::is_sign_in_rejected() const {
    const auto* backend = std::get_if<backend_client::BackendClientError>(&cause);
    return kind == Kind::Backend && backend != nullptr &&
           backend->kind == backend_client::BackendClientError::Kind::Rejected;
}

std::string user_facing_error(const VpnEngineError& error) {
    switch (error.kind) {
        case Kind::NoPhysicalRoute:
            return "Ожидаем восстановления сети.";
        case Kind::SubscriptionInactive:
            return "Подписка закончилась или неактивна. Продлите подписку и обновите профиль.";
        case Kind::ProfileTokenNotConnected:
            return "Не выполнен вход. Снова войдите в аккаунт ZILVO.";
        case Kind::DeviceAccessDenied:
            // Passed on unchanged, so whoever builds a DeviceAccessDenied error supplies the very
            // sentence the user reads.
            return error.text;
        case Kind::RouteSelection:
            return "Не удалось подобрать рабочий сервер. Попробуйте позже или выберите другой "
                   "сервер.";
        case Kind::Backend:
            return "Не удалось получить профиль или конфигурацию VPN. Проверьте интернет и "
                   "попробуйте еще раз.";
        case Kind::XrayConfig:
            return "Получена некорректная конфигурация VPN. Попробуйте другой сервер.";
        case Kind::XrayProcess: {
            // The message of a failed test or early exit holds the core's own output too.
            const std::string lowered = text::to_lower(cause_display(error));
            // Both needles must stay in lower case because the text was lowered first. The
            // locator's "packaged Xray binary not found" matches this one as "packaged xray binary
            // not found"; rewording that message would send the user to the general sentence
            // below.
            if (contains(lowered, "xray binary not found")) {
                return "Не найден runtime-файл xray. Переустановите ZILVO VPN.";
            }
            if (contains(lowered, "wintun.dll not found")) {
                return "Не найден wintun.dll рядом с xray.exe. Переустановите ZILVO VPN от имени "
                       "администратора.";
            }
            return "Не удалось запустить VPN runtime. Пробуем другой маршрут или повторите позже.";
        }
        case Kind::Platform:
            return fmt::format(
                "Не удалось применить сетевые настройки {}. Запустите восстановление сети.",
                kPlatformName);
        case Kind::VpnReadiness:
            return fmt::format(
                "VPN-ядро запустилось, но {} TUN не подтвердил выход в интернет. Проверьте "
                "диагностику или выберите другой сервер.",
                kPlatformName);
        case Kind::OperationCancelled:
        case Kind::OperationSuperseded:
            return "Операция отменена: уже выполняется более новое действие.";
    }
    return {};
}

std::string_view outcome_class(Kind kind) {
    // Entries follow the order of the Kind enumerators, so a kind inserted in the middle shifts
    // the class of those after it. For example, Backend is number 5 and reads "network", while
    // XrayConfig, number 6, reads "runtime". The at() call throws for a number past the table
    // instead of reading beyond it.
    static constexpr std::array<std::string_view, 12> kClasses = {
        "network", "access",  "access",  "access",  "runtime",   "network",
        "runtime", "runtime", "runtime", "network", "cancelled", "cancelled",
    };
    return kClasses.at(static_cast<std::size_t>(kind));
}

bool subscription_is_inactive(const profile_service::ProfileV2& profile) {
    // The two lists differ on purpose: "banned" is a user state, "cancelled" a subscription one.
    static constexpr std::array<std::string_view, 5> kSubscription = {
        "cancelled", "inactive", "disabled", "expired", "blocked"};
    static constexpr std::array<std::string_view, 5> kUser = {"banned", "inactive", "disabled",
                                                              "expired", "blocked"};
    // Lowered before the comparison, so "Expired" matches "expired". Only whole words match: a
    // status such as "expired_soon" does not count as inactive.
    const std::string subscription = text::to_lower(profile.user.subscription_status);
    for (std::string_view value : kSubscription) {
        if (subscription == value) {
            return true;
        }
    }
    // A profile without a user status becomes an empty string, which equals no entry, so the
    // subscription status alone decides.
    const std::string user = text::to_lower(profile.user.status.value_or(""));
    for (std::string_view value : kUser) {
        if (user == value) {
            return true;
        }
    }
    return false;
}

std::string seconds_since_epoch(std::chrono::system_clock::time_point now) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // The cast drops the fraction towards zero: 1.9 s gives "1", and -0.5 s gives 0 and so "0".
    // From one full second before the epoch the count is negative, and the clamp keeps a minus
    // sign out of the text.
    return seconds < 0 ? "0" : std::to_string(seconds);
}

std::string chrono_like_now() {
    return seconds_since_epoch(std::chrono::system_clock::now());
}

}  // namespace zilvo::vpn_engine
