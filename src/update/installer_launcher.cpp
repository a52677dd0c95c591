// Outside Windows there is no installer to run.

#ifndef _WIN32

#include "update/installer_launcher.hpp"

namespace zilvo::installer_launcher {

namespace {

constexpr std::string_view kNoInstallers = "Windows installers cannot run on this system";

// Both methods give the same reason, so a caller that skips unavailable() still gets a failure
// from start() and nothing is run.
class UnavailableLauncher final : public InstallerLauncher {
  public:
    std::optional<std::string> unavailable() const override { return std::string(kNoInstallers); }
    std::expected<void, std::string> start(const installer_file::InstallerFile&) override {
        return std::unexpected(std::string(kNoInstallers));
    }
};

}  // namespace

std::shared_ptr<InstallerLauncher> system_installer_launcher() {
    // Built on the first call, with thread-safe initialisation; later calls share ownership of the
    // same object.
    static const auto launcher = std::make_shared<UnavailableLauncher>();
    return launcher;
}

}  // namespace zilvo::installer_launcher

#endif
