#pragma once

// The desktop's proxy (org.gnome.system.proxy through GIO's GSettings, in this process), with the
// same backup file discipline as the Windows system proxy: the values from before the first change
// are saved once in "proxy-state.json" and put back exactly on restore. Every switch and every
// restore is one change of all its keys, so the desktop never sees a proxy half set.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/linux_error.hpp"
#include "support/json.hpp"

namespace zilvo::platform::linux_platform {

// Each value as gsettings prints it (GVariant text such as 'manual' or 2080). Every value is read
// before the file is made; one missing from a file is reset on restore.
struct DesktopProxyState {
    std::string mode;
    std::optional<std::string> http_host;
    std::optional<std::string> http_port;
    std::optional<std::string> https_host;
    std::optional<std::string> https_port;

    static constexpr auto json_fields = std::tuple{
        json::field("mode", &DesktopProxyState::mode, json::required),
        json::field("httpHost", &DesktopProxyState::http_host),
        json::field("httpPort", &DesktopProxyState::http_port),
        json::field("httpsHost", &DesktopProxyState::https_host),
        json::field("httpsPort", &DesktopProxyState::https_port),
    };
    static constexpr json::ArrayForm json_array_form{5, 5};
};

std::string write_desktop_proxy_state(const DesktopProxyState& state);
std::expected<DesktopProxyState, std::string> read_desktop_proxy_state(std::string_view json);

// Enabled: saves the current values once (a value that cannot be read fails the call before
// anything is saved or changed), then points the HTTP and HTTPS proxies at host:port in
// manual mode; a backup found that could not be restored from is set aside first
// (proxy_backup::ensure_restorable). Disabled: restores the saved values and deletes the backup; a
// backup that cannot be restored from is set aside, and the proxy is then switched off only where
// it is still ours.
//
// The settings are those of GSettings' default backend (dconf on a desktop). With
// GSETTINGS_BACKEND=keyfile, the key file under the current XDG_CONFIG_HOME (else HOME/.config)
// is opened afresh for each call, so that changes other processes made are always seen.
std::expected<void, LinuxPlatformError> set_system_proxy(bool enabled, std::string_view host,
                                                         std::uint16_t port);

// True when a restore would change nothing: there is no backup (nothing at its place) and the
// proxy does not point at us. False also when that cannot be told.
bool proxy_left_as_found();

}  // namespace zilvo::platform::linux_platform
