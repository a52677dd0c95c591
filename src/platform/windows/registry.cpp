/*
 * Turns registry reads and writes into runs of the command-line tool "reg" through the caller's
 * ProgramRunner, and turns exit status and printed text back into results. A write passes from
 * reg_add, which lays out the arguments, to run_reg, which makes an error of a failed start or a
 * non-zero exit. The two readers share one argument list and one line parser and differ in what a
 * failure becomes: no value, or an error. No state is kept between calls.
 */
#include "platform/windows/registry.hpp"

#include <vector>

#include "support/text.hpp"

namespace zilvo::platform::windows {

// The closing "/f" makes the tool overwrite an existing value without asking; its output is
// captured, so a prompt would reach nobody.
RegArgs reg_add(std::string_view key, std::string_view name, std::string_view type,
                std::string_view data) {
    return RegArgs{"add", std::string(key),  "/v", std::string(name), "/t", std::string(type),
                   "/d",  std::string(data), "/f"};
}

namespace {

WindowsPlatformError cannot_start(const std::string& reason) {
    return WindowsPlatformError{"reg.exe failed: " + reason};
}

WindowsPlatformError tool_failed(const CapturedRun& run) {
    const std::string error = text::from_utf8_lossy(run.standard_error);
    return WindowsPlatformError{"reg.exe returned " + run.status.to_string() + ": " +
                                std::string(text::trim(error))};
}

std::vector<std::string> query_args(std::string_view name) {
    return {"query", std::string(kInternetSettingsKey), "/v", std::string(name)};
}

}  // namespace

std::expected<void, WindowsPlatformError> run_reg(ProgramRunner& runner, const RegArgs& args) {
    auto run = runner.run_and_capture("reg", args);
    if (!run) {
        return std::unexpected(cannot_start(run.error()));
    }
    if (!run->status.success()) {
        return std::unexpected(tool_failed(*run));
    }
    return {};
}

// Goes line by line: "    ProxyEnable    REG_DWORD    0x1" is trimmed, loses the name, then the
// type word, and gives "0x1". Other lines, such as the heading with the key's path, do not start
// with the name and are passed over.
std::optional<std::string> parse_reg_query_output(std::string_view output, std::string_view name) {
    while (!output.empty()) {
        const auto end = output.find('\n');
        const std::string_view raw = output.substr(0, end);
        // The last line may lack a line break. Adding 1 to npos would wrap to 0 and hand back the
        // same text for ever, so the rest is emptied explicitly.
        output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);

        const std::string_view line = text::trim(raw);
        if (!line.starts_with(name)) {
            continue;
        }
        std::string_view rest = text::trim(line.substr(name.size()));
        std::string_view type;
        for (const std::string_view word :
             {std::string_view("REG_SZ"), std::string_view("REG_DWORD")}) {
            if (rest.starts_with(word)) {
                type = word;
                break;
            }
        }
        // Neither accepted type follows the name, for example REG_EXPAND_SZ or REG_BINARY, so the
        // line does not count as a value.
        if (type.empty()) {
            continue;
        }
        const std::string_view value = text::trim(rest.substr(type.size()));
        if (!value.empty()) {
            return std::string(value);
        }
    }
    return std::nullopt;
}

std::optional<std::string> query_reg_value(ProgramRunner& runner, std::string_view name) {
    auto run = runner.run_and_capture("reg", query_args(name));
    if (!run || !run->status.success()) {
        return std::nullopt;
    }
    return parse_reg_query_output(text::from_utf8_lossy(run->standard_output), name);
}

std::expected<std::optional<std::string>, WindowsPlatformError> read_reg_value(
    ProgramRunner& runner, std::string_view name) {
    auto run = runner.run_and_capture("reg", query_args(name));
    if (!run) {
        return std::unexpected(cannot_start(run.error()));
    }
    if (run->status.success()) {
        return parse_reg_query_output(text::from_utf8_lossy(run->standard_output), name);
    }
    // reg ends with exit code 1 both for a value that does not exist and for a key it may not
    // read; only a readable key makes the value truly absent.
    if (run->status.code() == 1u) {
        // The same query without "/v" tests only whether the key itself opens.
        const std::vector<std::string> key_args{"query", std::string(kInternetSettingsKey)};
        auto key = runner.run_and_capture("reg", key_args);
        if (key && key->status.success()) {
            return std::nullopt;
        }
    }
    // Reached for exit codes other than 1 and for a key that does not open; it reports the first
    // run, not the probe of the key.
    return std::unexpected(tool_failed(*run));
}

std::expected<void, WindowsPlatformError> set_autostart(
    ProgramRunner& runner, bool enabled,
    const std::expected<std::string, std::string>& executable) {
    // Checked before `enabled`, so an unknown path ends the call for a removal as well.
    if (!executable) {
        return std::unexpected(
            WindowsPlatformError{"cannot resolve current exe: " + executable.error()});
    }
    if (enabled) {
        // Quoted, so that a path with spaces can never be read as a shorter program path.
        return run_reg(runner,
                       reg_add(kRunKey, kAutostartValueName, "REG_SZ", "\"" + *executable + "\""));
    }
    const std::vector<std::string> args{"delete", std::string(kRunKey), "/v",
                                        std::string(kAutostartValueName), "/f"};
    // A missing entry (or a tool that fails) leaves nothing to remove.
    (void)runner.run_and_capture("reg", args);
    return {};
}

std::expected<void, WindowsPlatformError> set_autostart(ProgramRunner& runner, bool enabled) {
    return set_autostart(runner, enabled, current_executable_path());
}

}  // namespace zilvo::platform::windows
