/*
 * Runs deviceAccess objects through read_profile and checks two separate answers for each parsed
 * profile: whether access is denied, and which message the user sees. The two differ on purpose,
 * since a denial may come without a message. Each row of the table is wrapped into a whole profile
 * document first, so parsing is covered too.
 */
#include "service/device_access.hpp"

#include <gtest/gtest.h>

namespace zilvo::profile_service {
namespace {

struct VerdictCase {
    const char* device_access;  // JSON of the profile's deviceAccess, or nullptr for none
    bool denied;
    std::optional<std::string> message;
};

TEST(DeviceAccessVerdicts, Table) {
    const std::string limit =
        "Лимит устройств исчерпан. Удалите старое устройство в личном кабинете.";
    const std::string revoked = "Этот компьютер больше не привязан к аккаунту. Войдите снова.";
    const std::string rebind = "Нужно повторно подтвердить этот компьютер.";
    const std::string disabled = "Доступ для этого устройства отключен.";
    // Status matches in any letter case but is not trimmed: "REVOKED" denies, " revoked" does not.
    // With several reasons present one message wins: the limit over canUseDesktop false,
    // deviceRevoked over a rebind status. Usage at its limit (5 of 5) denies nothing by itself.
    const VerdictCase cases[] = {
        {nullptr, false, std::nullopt},
        {"null", false, std::nullopt},
        {"{}", false, std::nullopt},
        {R"({"canUseDesktop":null})", false, std::nullopt},
        {R"({"canUseDesktop":false})", true, disabled},
        {R"({"status":"REVOKED"})", true, revoked},
        {R"({"status":" revoked"})", false, std::nullopt},
        {R"({"status":"blocked"})", true, std::nullopt},
        {R"({"status":"Disabled"})", true, std::nullopt},
        {R"({"status":"active"})", false, std::nullopt},
        {R"({"status":"rebind_required"})", true, rebind},
        {R"({"deviceLimitExceeded":true,"canUseDesktop":false})", true, limit},
        {R"({"deviceRevoked":true,"status":"rebind_required"})", true, revoked},
        {R"({"rebindRequired":true})", true, rebind},
        {R"({"deviceBound":false})", false, std::nullopt},
        {R"({"used":5,"limit":5})", false, std::nullopt},
    };
    for (const VerdictCase& c : cases) {
        std::string document =
            c.device_access ? std::string(R"({"deviceAccess":)") + c.device_access + "}" : "{}";
        auto profile = read_profile(document);
        ASSERT_TRUE(profile) << document;
        EXPECT_EQ(device_access_denied(*profile), c.denied) << document;
        EXPECT_EQ(device_access_message(*profile), c.message) << document;
    }
}

}  // namespace
}  // namespace zilvo::profile_service
