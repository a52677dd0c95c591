#pragma once

// Starting the verified installer: the seam between the update commands and the operating
// system. The installer is a Windows program; on other systems there is nothing to start, and
// the launcher says so before the caller changes anything.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "update/installer_file.hpp"

namespace zilvo::installer_launcher {

// The silent installation switch, the installer's only argument.
inline constexpr std::string_view kSilentArgument = "/S";

class InstallerLauncher {
  public:
    virtual ~InstallerLauncher() = default;

    // Why installers cannot be started here, or nothing when they can.
    virtual std::optional<std::string> unavailable() const = 0;

    // Starts the held file with the single argument "/S", directly and not through a shell,
    // without waiting for it or keeping a handle to it. Fails with the operating system's text.
    virtual std::expected<void, std::string> start(const installer_file::InstallerFile& file) = 0;
};

// The launcher of the system the program was built for. One shared instance.
std::shared_ptr<InstallerLauncher> system_installer_launcher();

}  // namespace zilvo::installer_launcher
