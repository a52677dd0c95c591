#pragma once

// A test of the self-update: its own data and temporary folders, the substitute service with a
// release signer whose key the client trusts, and a launcher that records what it was asked to
// start instead of starting it.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/service_fixture.hpp"
#include "support/test_service/release_publisher.hpp"
#include "update/installer_launcher.hpp"
#include "update/update_testing.hpp"

namespace zilvo::testing_support {

// Records each start with the bytes it read through the held handle.
class RecordingLauncher final : public installer_launcher::InstallerLauncher {
  public:
    struct Start {
        std::filesystem::path path;
        std::string bytes;
    };

    std::optional<std::string> unavailable() const override { return std::nullopt; }
    std::expected<void, std::string> start(const installer_file::InstallerFile& file) override {
        std::lock_guard lock(mutex_);
        starts_.push_back({file.path(), file.read_back().value_or("<unreadable>")});
        if (fail_with_) {
            return std::unexpected(*fail_with_);
        }
        return {};
    }

    void fail_with(std::string text) {
        std::lock_guard lock(mutex_);
        fail_with_ = std::move(text);
    }
    std::vector<Start> starts() const {
        std::lock_guard lock(mutex_);
        return starts_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Start> starts_;
    std::optional<std::string> fail_with_;
};

class UpdateTestBase : public ::testing::Test {
  protected:
    UpdateTestBase() {
        std::filesystem::create_directories(temp_folder());
        env.set("TMPDIR", temp_folder().string());
    }

    std::filesystem::path temp_folder() const { return env.root() / "tmp"; }
    // The "zilvo-update-" folders in the temporary folder.
    std::vector<std::filesystem::path> update_folders() const {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(temp_folder())) {
            if (entry.path().filename().string().starts_with("zilvo-update-")) {
                found.push_back(entry.path());
            }
        }
        return found;
    }
    std::size_t installer_downloads(const test_service::Release& release) const {
        return service.requests_to("GET", release.path()).size();
    }

    TempEnv env;
    test_service::TestService service;
    http::ScopedTestHooks hooks{service_hooks(service)};
    test_service::ReleaseSigner signer;
    std::optional<update_service::ScopedTrustedReleaseKeys> trust{std::in_place,
                                                                  signer.trusted_keys()};
    test_service::Release release;
};

}  // namespace zilvo::testing_support
