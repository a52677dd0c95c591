// The tunnel-mode readiness report "latest-platform-network.txt": the route tried, the readiness
// error if any, the core's latest output and the platform's network report. The error report of
// the diagnostics reads it back.

#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "engine/vpn_engine.hpp"
#include "platform/system.hpp"
#include "storage/data_dir.hpp"
#include "storage/secure_storage.hpp"

namespace zilvo::vpn_engine {

std::filesystem::path diagnostics_dir() {
    // "." stands in for APPDATA here, unlike the data folder's own fall-backs.
    const char* appdata = std::getenv("APPDATA");
    const std::filesystem::path base = appdata != nullptr ? appdata : ".";
    return base / "ZILVO VPN" / "diagnostics";
}

std::string VpnEngine::core_log_tail() const {
    return core_.last_output();
}

std::expected<void, std::error_code> VpnEngine::write_network_diagnostics(
    const SelectedRoute& route, const std::optional<VpnEngineError>& error) const {
    const std::filesystem::path folder = diagnostics_dir();
    if (const std::error_code failure = data_dir::create_private_folders(folder)) {
        return std::unexpected(failure);
    }
    std::string report = "=== ZILVO VPN Windows TUN readiness ===\n";
    report += fmt::format("route={} transport={} transport_id={}\n", route.server_code,
                          route.transport_mode, route.transport_id);
    if (error) {
        report += fmt::format("readiness_error={}\n", error->display());
    }
    if (const std::string tail = core_.last_output(); !tail.empty()) {
        report += "=== xray latest ===\n" + tail + "\n";
    }
    report += platform::system::network_diagnostics_snapshot();

    // Replaced whole through a file of its own: a link left at the name is never written through.
    if (const std::error_code failure =
            secure_storage::write_private_file_atomic(folder / kReadinessReportName, report)) {
        return std::unexpected(failure);
    }
    return {};
}

}  // namespace zilvo::vpn_engine
