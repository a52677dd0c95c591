/*
 * Runs ip and resolvectl through the caller's ProgramRunner to undo what a tunnel session left
 * behind, to tell whether the tunnel device holds a default route, and to collect a text report.
 * The repair and the readiness check share the same two JSON queries and the same route test,
 * though the repair accepts one destination more. The cleanup hands back its outcome as text,
 * empty for success, and the repair turns that into an error only after looking at the proxy's
 * result.
 */
#include "platform/linux/network.hpp"

#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/linux/desktop_proxy.hpp"
#include "support/text.hpp"

namespace zilvo::platform::linux_platform {

namespace {

using Args = std::vector<std::string>;

const Args kLinkShow{"-json", "link", "show", "dev", std::string(kTunnelDevice)};
// All tables are asked for, since a default route can sit outside main, where a plain "route show"
// would not list it.
const Args kRouteShow{"-json", "-4",  "route", "show",
                      "table", "all", "dev",   std::string(kTunnelDevice)};

// ip's JSON answer, or null when the program failed or printed something else.
nlohmann::json ip_json(ProgramRunner& runner, const Args& args) {
    auto run = runner.run_and_capture("ip", args);
    if (!run || !run->status.success()) {
        return nullptr;
    }
    // Exceptions are off, so malformed output gives a discarded value; is_array() is false for it
    // as for null, and that one check covers every failure.
    return nlohmann::json::parse(run->standard_output, nullptr, false);
}

bool is_default_route(std::string_view destination, bool with_upper_half) {
    return destination == "default" || destination == "0.0.0.0/0" || destination == "0.0.0.0/1" ||
           (with_upper_half && destination == "128.0.0.0/1");
}

// A missing key, a value that is not a string, or an element that is not an object gives the
// fallback. A route without "dst" thus reads as empty and is never taken for a default route.
std::string text_of(const nlohmann::json& object, const char* key, std::string fallback = {}) {
    if (object.is_object()) {
        const auto found = object.find(key);
        if (found != object.end() && found->is_string()) {
            return found->get<std::string>();
        }
    }
    return fallback;
}

// Call it only after a failure: a program that did not run has an error text, while one that ran
// and failed explains itself on standard error.
std::string failure_text(const std::expected<CapturedRun, std::string>& run) {
    if (!run) {
        return run.error();
    }
    return std::string(text::trim(text::from_utf8_lossy(run->standard_error)));
}

// Whether resolvectl's "Link N (dev): a b c" line lists the tunnel's DNS server.
bool names_tunnel_dns(std::string_view output) {
    std::size_t at = 0;
    while ((at = output.find(kTunnelDnsServer, at)) != std::string_view::npos) {
        const bool starts = at == 0 || output[at - 1] == ' ' || output[at - 1] == '\t';
        const std::size_t end = at + kTunnelDnsServer.size();
        const bool ends =
            end == output.size() ||
            std::string_view(" \t\r\n:%#").find(output[end]) != std::string_view::npos;
        if (starts && ends) {
            return true;
        }
        at = end;
    }
    return false;
}

// Gives an empty string when the work is done or there is none, else the prefixed cause. The first
// route removal or DNS revert that fails ends the cleanup.
std::string clean_tunnel(ProgramRunner& runner) {
    const std::string prefix = "ZILVO route cleanup failed: ";
    auto link = runner.run_and_capture("ip", kLinkShow);
    if (!link) {
        return prefix + link.error();
    }
    if (!link->status.success()) {
        return {};  // no tunnel device: nothing left behind
    }
    const auto routes = ip_json(runner, kRouteShow);
    if (routes.is_array()) {
        for (const auto& route : routes) {
            const std::string destination = text_of(route, "dst");
            if (!is_default_route(destination, true)) {
                continue;
            }
            const Args remove{"-4",    "route",
                              "del",   destination,
                              "dev",   std::string(kTunnelDevice),
                              "table", text_of(route, "table", "main")};
            auto removed = runner.run_and_capture("ip", remove);
            if (!removed || !removed->status.success()) {
                return prefix + failure_text(removed);
            }
        }
    }
    const Args dns{"dns", std::string(kTunnelDevice)};
    auto servers = runner.run_and_capture("resolvectl", dns);
    // Without systemd-resolved there is no per-link DNS to revert.
    if (servers && servers->status.success() &&
        names_tunnel_dns(text::from_utf8_lossy(servers->standard_output))) {
        const Args revert{"revert", std::string(kTunnelDevice)};
        auto reverted = runner.run_and_capture("resolvectl", revert);
        if (!reverted || !reverted->status.success()) {
            return prefix + failure_text(reverted);
        }
    }
    return {};
}

// A program that cannot be started becomes a line of the report, and the exit status is not looked
// at, so one failing tool does not cost the other sections. The closing newline keeps the next
// heading on its own line.
void append_run(std::string& report, ProgramRunner& runner, std::string_view program,
                const Args& args) {
    auto run = runner.run_and_capture(program, args);
    if (!run) {
        report += "failed to run " + std::string(program) + ": " + run.error() + "\n";
        return;
    }
    report += text::from_utf8_lossy(run->standard_output);
    report += text::from_utf8_lossy(run->standard_error);
    if (!report.empty() && report.back() != '\n') {
        report += '\n';
    }
}

}  // namespace

std::expected<void, LinuxPlatformError> repair_network_state(ProgramRunner& runner) {
    // Host and port play no part when switching off; the restore works from the backup file.
    auto proxy = set_system_proxy(false, "127.0.0.1", 2080);
    std::string cleanup_failure = clean_tunnel(runner);
    if (!proxy) {
        return proxy;
    }
    if (!cleanup_failure.empty()) {
        return std::unexpected(LinuxPlatformError{std::move(cleanup_failure)});
    }
    return {};
}

bool nothing_to_repair() {
    const std::string device(kTunnelDevice);
    // errno is read only after a zero result, straight after the call that set it.
    if (::if_nametoindex(device.c_str()) != 0 || errno != ENODEV) {
        return false;  // the device is there, or the kernel could not say
    }
    return proxy_left_as_found();
}

bool tun_route_ready(ProgramRunner& runner) {
    const auto links = ip_json(runner, kLinkShow);
    if (!links.is_array() || links.empty()) {
        return false;
    }
    const auto& link = links.front();
    // value() throws on anything but an object, hence the test before it.
    const auto flags =
        link.is_object() ? link.value("flags", nlohmann::json::array()) : nlohmann::json::array();
    // Elements are compared whole, so "LOWER_UP" does not pass for "UP".
    if (!flags.is_array() || std::find(flags.begin(), flags.end(), "UP") == flags.end()) {
        return false;
    }
    const auto routes = ip_json(runner, kRouteShow);
    if (!routes.is_array()) {
        return false;
    }
    for (const auto& route : routes) {
        if (is_default_route(text_of(route, "dst"), false)) {
            return true;
        }
    }
    return false;
}

std::string network_diagnostics_snapshot(ProgramRunner& runner) {
    const std::string device(kTunnelDevice);
    std::string report = "=== ZILVO adapter and IPv4 routes ===\n";
    auto link = runner.run_and_capture("ip", Args{"link", "show", "dev", device});
    // Without the device both queries would only add error output, so one plain line takes their
    // place.
    if (link && link->status.success()) {
        append_run(report, runner, "ip", {"addr", "show", "dev", device});
        append_run(report, runner, "ip", {"-4", "route", "show", "table", "all", "dev", device});
    } else {
        report += "ZILVO adapter not found\n";
    }
    report += "=== ip route ===\n";
    append_run(report, runner, "ip", {"route", "show", "table", "all"});
    report += "=== ip addr ===\n";
    append_run(report, runner, "ip", {"addr", "show"});
    report += "=== resolvectl status ===\n";
    append_run(report, runner, "resolvectl", {"status"});
    report += "=== default routes ===\n";
    append_run(report, runner, "ip", {"-4", "route", "show", "default", "table", "all"});
    report += "=== ZILVO adapters ===\n";
    append_run(report, runner, "ip", {"-details", "link", "show", "type", "tun"});
    return report;
}

}  // namespace zilvo::platform::linux_platform
