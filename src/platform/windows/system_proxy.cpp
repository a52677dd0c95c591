#include "platform/windows/system_proxy.hpp"

#include <array>
#include <vector>

#include "platform/proxy_backup.hpp"
#include "platform/windows/registry.hpp"

namespace zilvo::platform::windows {

namespace {

// The proxy this system sets; a restore without a backup only switches off a proxy that is ours.
constexpr std::string_view kOwnProxyServer = "127.0.0.1:2080";

std::expected<void, std::string> save_current_state(ProgramRunner& runner,
                                                    const std::filesystem::path& backup) {
    // A value that cannot be read fails the switch before anything is saved or written: a
    // backup of "no proxy" would delete the user's proxy on the next restore.
    auto enabled = read_reg_value(runner, "ProxyEnable");
    if (!enabled) {
        return std::unexpected(enabled.error().message);
    }
    auto server = read_reg_value(runner, "ProxyServer");
    if (!server) {
        return std::unexpected(server.error().message);
    }
    ProxyState state;
    state.enabled = enabled->value_or("0x0");
    state.server = std::move(*server);
    return proxy_backup::save(backup, write_proxy_state(state));
}

bool points_at_us(ProgramRunner& runner) {
    return query_reg_value(runner, "ProxyServer") == kOwnProxyServer;
}

// No backup, or none that can be restored from: nothing of the user's to put back; only switch
// off a proxy left pointing at us.
std::expected<void, WindowsPlatformError> switch_off_our_proxy(ProgramRunner& runner) {
    if (points_at_us(runner)) {
        return run_reg(runner, reg_add(kInternetSettingsKey, "ProxyEnable", "REG_DWORD", "0"));
    }
    return {};
}

std::expected<void, WindowsPlatformError> restore_saved_state(ProgramRunner& runner,
                                                              const std::filesystem::path& backup) {
    const auto content = proxy_backup::read(backup);
    if (content.kind == proxy_backup::Contents::Kind::Missing) {
        return switch_off_our_proxy(runner);
    }
    std::expected<ProxyState, std::string> state = std::unexpected(content.text);
    if (content.kind == proxy_backup::Contents::Kind::Read) {
        state = read_proxy_state(content.text);
    }
    if (!state) {
        // A backup that cannot be read would fail every later restore the same way: it is kept
        // aside for a person to look at, and the restore goes on as without one. Where it cannot
        // even be moved, our own proxy is still switched off before the failure is reported.
        if (!proxy_backup::set_aside(backup, state.error(), proxy_backup::kRestoreGoesOn)) {
            (void)switch_off_our_proxy(runner);
            return std::unexpected(
                WindowsPlatformError{"cannot restore previous proxy settings: " + state.error()});
        }
        return switch_off_our_proxy(runner);
    }
    if (state->server) {
        if (auto written = run_reg(
                runner, reg_add(kInternetSettingsKey, "ProxyServer", "REG_SZ", *state->server));
            !written) {
            return written;
        }
    } else {
        const std::vector<std::string> args{"delete", std::string(kInternetSettingsKey), "/v",
                                            "ProxyServer", "/f"};
        (void)runner.run_and_capture("reg", args);
    }
    if (auto written = run_reg(
            runner, reg_add(kInternetSettingsKey, "ProxyEnable", "REG_DWORD", state->enabled));
        !written) {
        return written;
    }
    if (auto removed = proxy_backup::remove(backup); !removed) {
        return std::unexpected(WindowsPlatformError{removed.error()});
    }
    return {};
}

}  // namespace

std::string write_proxy_state(const ProxyState& state) {
    return json::write(state);
}

std::expected<ProxyState, std::string> read_proxy_state(std::string_view text) {
    auto state = json::read<ProxyState>(text);
    if (!state) {
        return std::unexpected(state.error().detail());
    }
    return std::move(*state);
}

std::expected<void, WindowsPlatformError> set_system_proxy(ProgramRunner& runner, bool enabled,
                                                           std::string_view host,
                                                           std::uint16_t port) {
    const std::string server = std::string(host) + ":" + std::to_string(port);
    const auto backup = proxy_backup::path();
    if (!backup) {
        return std::unexpected(WindowsPlatformError{"APPDATA is unavailable"});
    }
    if (!enabled) {
        return restore_saved_state(runner, *backup);
    }
    // The backup holds the state from before the first change and is never overwritten.
    const auto restorable = [](const std::string& text) -> std::expected<void, std::string> {
        if (auto state = read_proxy_state(text); !state) {
            return std::unexpected(state.error());
        }
        return {};
    };
    if (auto saved = proxy_backup::ensure_restorable(
            *backup, restorable, [&] { return points_at_us(runner); },
            [&] { return save_current_state(runner, *backup); });
        !saved) {
        return std::unexpected(WindowsPlatformError{saved.error()});
    }
    if (auto written =
            run_reg(runner, reg_add(kInternetSettingsKey, "ProxyServer", "REG_SZ", server));
        !written) {
        return written;
    }
    return run_reg(runner, reg_add(kInternetSettingsKey, "ProxyEnable", "REG_DWORD", "1"));
}

}  // namespace zilvo::platform::windows
