#include "platform/linux/desktop_proxy.hpp"

#include <array>
#include <map>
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

std::vector<std::string> args_of(std::string_view verb, const Key& key) {
    return {std::string(verb), std::string(key.schema), std::string(key.key)};
}

// The run's output, or the tool's failure as an error.
std::expected<CapturedRun, LinuxPlatformError> run_gsettings(ProgramRunner& runner,
                                                             const std::vector<std::string>& args) {
    auto run = runner.run_and_capture("gsettings", args);
    if (!run) {
        return std::unexpected(LinuxPlatformError{"gsettings failed: " + run.error()});
    }
    if (!run->status.success()) {
        return std::unexpected(LinuxPlatformError{
            "gsettings returned " + run->status.to_string() + ": " +
            std::string(text::trim(text::from_utf8_lossy(run->standard_error)))});
    }
    return std::move(*run);
}

// The values of the proxy schema and its children, as "gsettings list-recursively" prints them:
// one "<schema> <key> <value>" line each, the value as "gsettings get" would print it. One run
// reads every key this layer needs, where a run per key cost a process start each.
using Values = std::map<std::string, std::string, std::less<>>;

std::string value_key(const Key& key) {
    return std::string(key.schema) + " " + std::string(key.key);
}

std::expected<Values, LinuxPlatformError> list_values(ProgramRunner& runner) {
    auto run = run_gsettings(runner, {"list-recursively", std::string(kMode.schema)});
    if (!run) {
        return std::unexpected(run.error());
    }
    Values values;
    const std::string printed = text::from_utf8_lossy(run->standard_output);
    std::string_view rest = printed;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        const std::size_t schema_end = line.find(' ');
        const std::size_t key_end =
            schema_end == std::string_view::npos ? schema_end : line.find(' ', schema_end + 1);
        if (key_end == std::string_view::npos) {
            continue;
        }
        values.emplace(std::string(line.substr(0, key_end)),
                       std::string(text::trim(line.substr(key_end + 1))));
    }
    return values;
}

// For the backup, where a value that cannot be read must never be saved as a missing one.
std::expected<std::string, LinuxPlatformError> value_for_backup(const Values& values,
                                                                const Key& key) {
    const auto found = values.find(value_key(key));
    if (found == values.end() || found->second.empty()) {
        return std::unexpected(LinuxPlatformError{"gsettings printed no value for " +
                                                  std::string(key.schema) + " " +
                                                  std::string(key.key)});
    }
    return found->second;
}

std::expected<void, LinuxPlatformError> set(ProgramRunner& runner, const Key& key,
                                            std::string_view value) {
    auto args = args_of("set", key);
    args.emplace_back(value);
    if (auto run = run_gsettings(runner, args); !run) {
        return std::unexpected(run.error());
    }
    return {};
}

void reset(ProgramRunner& runner, const Key& key) {
    (void)runner.run_and_capture("gsettings", args_of("reset", key));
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
        // For the check of a proxy left behind: anything unreadable is simply not ours.
        const auto values = list_values(runner);
        const auto is = [&](const Key& key, std::string_view wanted) {
            const auto found = values->find(value_key(key));
            return found != values->end() && found->second == wanted;
        };
        if (values && is(kMode, "'manual'") && is(kHttpHost, kOwnHost) &&
            is(kHttpPort, kOwnPort)) {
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
        // Every value is read before anything is saved or written: one that cannot be read
        // fails the switch, so that no backup can stand for settings the user never had.
        const auto listed = list_values(runner);
        if (!listed) {
            return std::unexpected(listed.error());
        }
        std::array<std::string, 5> values;
        const std::array<const Key*, 5> keys{&kMode, &kHttpHost, &kHttpPort, &kHttpsHost,
                                             &kHttpsPort};
        for (std::size_t i = 0; i < keys.size(); ++i) {
            auto value = value_for_backup(*listed, *keys[i]);
            if (!value) {
                return std::unexpected(value.error());
            }
            values[i] = std::move(*value);
        }
        DesktopProxyState state{values[0], values[1], values[2], values[3], values[4]};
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
