#include "platform/linux/desktop_proxy.hpp"

#include <array>
#include <vector>

#include "platform/proxy_backup.hpp"
#include "support/text.hpp"

namespace zilvo::platform::linux_platform {

namespace {

struct Key {
    std::string_view schema;
    std::string_view key;
};

constexpr Key kMode{"org.gnome.system.proxy", "mode"};
constexpr Key kHttpHost{"org.gnome.system.proxy.http", "host"};
constexpr Key kHttpPort{"org.gnome.system.proxy.http", "port"};
constexpr Key kHttpsHost{"org.gnome.system.proxy.https", "host"};
constexpr Key kHttpsPort{"org.gnome.system.proxy.https", "port"};

// The proxy this system sets; a restore without a backup only switches off a proxy that is ours.
constexpr std::string_view kOwnHost = "'127.0.0.1'";
constexpr std::string_view kOwnPort = "2080";

std::optional<std::string> get(ProgramRunner& runner, const Key& key) {
    const std::vector<std::string> args{"get", std::string(key.schema), std::string(key.key)};
    auto run = runner.run_and_capture("gsettings", args);
    if (!run || !run->status.success()) {
        return std::nullopt;
    }
    const std::string output = text::from_utf8_lossy(run->standard_output);
    const std::string_view value = text::trim(output);
    if (value.empty()) {
        return std::nullopt;
    }
    return std::string(value);
}

std::expected<void, LinuxPlatformError> set(ProgramRunner& runner, const Key& key,
                                            std::string_view value) {
    const std::vector<std::string> args{"set", std::string(key.schema), std::string(key.key),
                                        std::string(value)};
    auto run = runner.run_and_capture("gsettings", args);
    if (!run) {
        return std::unexpected(LinuxPlatformError{"gsettings failed: " + run.error()});
    }
    if (!run->status.success()) {
        return std::unexpected(LinuxPlatformError{
            "gsettings returned " + run->status.to_string() + ": " +
            std::string(text::trim(text::from_utf8_lossy(run->standard_error)))});
    }
    return {};
}

void reset(ProgramRunner& runner, const Key& key) {
    const std::vector<std::string> args{"reset", std::string(key.schema), std::string(key.key)};
    (void)runner.run_and_capture("gsettings", args);
}

// A GVariant string literal, so that the host is never read as another type or as syntax.
std::string variant_string(std::string_view text) {
    std::string literal = "'";
    for (const char c : text) {
        if (c == '\'' || c == '\\') {
            literal += '\\';
        }
        literal += c;
    }
    literal += '\'';
    return literal;
}

std::expected<void, LinuxPlatformError> restore_value(ProgramRunner& runner, const Key& key,
                                                      const std::optional<std::string>& value) {
    if (value) {
        return set(runner, key, *value);
    }
    reset(runner, key);
    return {};
}

std::expected<void, LinuxPlatformError> restore_saved_state(ProgramRunner& runner,
                                                            const std::filesystem::path& backup) {
    auto content = proxy_backup::read(backup);
    if (!content) {
        if (get(runner, kMode) == "'manual'" && get(runner, kHttpHost) == kOwnHost &&
            get(runner, kHttpPort) == kOwnPort) {
            return set(runner, kMode, "'none'");
        }
        return {};
    }
    auto state = read_desktop_proxy_state(*content);
    if (!state) {
        return std::unexpected(
            LinuxPlatformError{"cannot restore previous proxy settings: " + state.error()});
    }
    const std::array<std::pair<const Key*, const std::optional<std::string>*>, 4> values{{
        {&kHttpHost, &state->http_host},
        {&kHttpPort, &state->http_port},
        {&kHttpsHost, &state->https_host},
        {&kHttpsPort, &state->https_port},
    }};
    for (const auto& [key, value] : values) {
        if (auto restored = restore_value(runner, *key, *value); !restored) {
            return restored;
        }
    }
    // The mode goes last, as it switches the restored values on or off.
    if (auto restored = set(runner, kMode, state->mode); !restored) {
        return restored;
    }
    if (auto removed = proxy_backup::remove(backup); !removed) {
        return std::unexpected(LinuxPlatformError{removed.error()});
    }
    return {};
}

}  // namespace

std::string write_desktop_proxy_state(const DesktopProxyState& state) {
    return json::write(state);
}

std::expected<DesktopProxyState, std::string> read_desktop_proxy_state(std::string_view text) {
    auto state = json::read<DesktopProxyState>(text);
    if (!state) {
        return std::unexpected(state.error().detail());
    }
    return std::move(*state);
}

std::expected<void, LinuxPlatformError> set_system_proxy(ProgramRunner& runner, bool enabled,
                                                         std::string_view host,
                                                         std::uint16_t port) {
    const auto backup = proxy_backup::path();
    if (!backup) {
        return std::unexpected(LinuxPlatformError{"APPDATA is unavailable"});
    }
    if (!enabled) {
        return restore_saved_state(runner, *backup);
    }
    if (!proxy_backup::exists(*backup)) {
        DesktopProxyState state;
        state.mode = get(runner, kMode).value_or("'none'");
        state.http_host = get(runner, kHttpHost);
        state.http_port = get(runner, kHttpPort);
        state.https_host = get(runner, kHttpsHost);
        state.https_port = get(runner, kHttpsPort);
        if (auto saved = proxy_backup::save(*backup, write_desktop_proxy_state(state)); !saved) {
            return std::unexpected(LinuxPlatformError{saved.error()});
        }
    }
    const std::string host_value = variant_string(host);
    const std::string port_value = std::to_string(port);
    for (const auto& [key, value] : std::array<std::pair<Key, std::string_view>, 4>{{
             {kHttpHost, host_value},
             {kHttpPort, port_value},
             {kHttpsHost, host_value},
             {kHttpsPort, port_value},
         }}) {
        if (auto written = set(runner, key, value); !written) {
            return written;
        }
    }
    return set(runner, kMode, "'manual'");
}

}  // namespace zilvo::platform::linux_platform
