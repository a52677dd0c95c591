/*
 * Judges from a profile's device access record whether this computer is refused, and picks the
 * text that explains it. Both functions join the record's flags with its lowercased status, and
 * either source alone is enough. They run the checks separately, so a new reason for refusal has
 * to be added to both.
 */
#include "service/device_access.hpp"

#include <array>
#include <string_view>

#include "support/text.hpp"

namespace zilvo::profile_service {
namespace {

bool is_true(const std::optional<bool>& flag) {
    return flag.value_or(false);
}

std::optional<std::string> lowered_status(const DeviceAccessState& access) {
    if (!access.status) {
        return std::nullopt;
    }
    return text::to_lower(*access.status);
}

}  // namespace

bool device_access_denied(const ProfileV2& profile) {
    if (!profile.device_access) {
        return false;
    }
    const DeviceAccessState& access = *profile.device_access;
    // Comparing with false matters: an empty optional is not equal to false, so a missing
    // permission refuses nothing, while an explicit false does.
    if (access.can_use_desktop == false || is_true(access.device_revoked) ||
        is_true(access.device_limit_exceeded) || is_true(access.rebind_required)) {
        return true;
    }
    const auto status = lowered_status(access);
    if (!status) {
        return false;
    }
    // A status outside this list does not refuse.
    static constexpr std::array<std::string_view, 5> kRefused = {
        "revoked", "blocked", "disabled", "limit_exceeded", "rebind_required"};
    for (std::string_view word : kRefused) {
        if (*status == word) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> device_access_message(const ProfileV2& profile) {
    if (!profile.device_access) {
        return std::nullopt;
    }
    const DeviceAccessState& access = *profile.device_access;
    const auto status = lowered_status(access);
    auto status_is = [&](std::string_view word) { return status && *status == word; };

    // The order sets which text wins: with the limit exceeded and can_use_desktop false, the user
    // sees the limit text, not the general one.
    if (is_true(access.device_limit_exceeded) || status_is("limit_exceeded")) {
        return "Лимит устройств исчерпан. Удалите старое устройство в личном кабинете.";
    }
    if (is_true(access.device_revoked) || status_is("revoked")) {
        return "Этот компьютер больше не привязан к аккаунту. Войдите снова.";
    }
    if (is_true(access.rebind_required) || status_is("rebind_required")) {
        return "Нужно повторно подтвердить этот компьютер.";
    }
    if (access.can_use_desktop == false) {
        return kDeviceAccessDisabledText;
    }
    return std::nullopt;
}

}  // namespace zilvo::profile_service
