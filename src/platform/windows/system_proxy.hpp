#pragma once

// The per-user system proxy (ProxyServer and ProxyEnable of the Internet Settings key) with the
// backup file that keeps the user's own values from before the first change.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/program_runner.hpp"
#include "platform/windows/windows_error.hpp"
#include "support/json.hpp"

namespace zilvo::platform::windows {

// The content of "proxy-state.json": ProxyEnable as the tool printed it ("0x0" when it did not
// exist) and ProxyServer (absent when it did not exist).
struct ProxyState {
    std::string enabled;
    std::optional<std::string> server;

    static constexpr auto json_fields = std::tuple{
        json::field("enabled", &ProxyState::enabled, json::required),
        json::field("server", &ProxyState::server),
    };
    static constexpr json::ArrayForm json_array_form{2, 2};
};

std::string write_proxy_state(const ProxyState& state);
std::expected<ProxyState, std::string> read_proxy_state(std::string_view json);

// Enabled: saves the current values once (a value that cannot be read fails the call before
// anything is saved or changed), then points the proxy at host:port; a backup found that could
// not be restored from is set aside first (proxy_backup::ensure_restorable). Disabled: restores
// the saved values and deletes the backup (host and port then play no part).
std::expected<void, WindowsPlatformError> set_system_proxy(ProgramRunner& runner, bool enabled,
                                                           std::string_view host,
                                                           std::uint16_t port);

}  // namespace zilvo::platform::windows
