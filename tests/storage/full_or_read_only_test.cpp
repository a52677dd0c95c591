// Every file the program keeps in its data folder, saved for real into a full tmpfs and into a
// folder that cannot be written: the save must fail with the writer's text and the system's
// reason, and leave the folder exactly as it was (the earlier file byte for byte, no temporary).

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "model/profile_records.hpp"
#include "service/device_identity_service.hpp"
#include "storage/data_dir.hpp"
#include "storage/device_id.hpp"
#include "storage/managed_config_cache.hpp"
#include "storage/profile_cache.hpp"
#include "storage/secure_storage.hpp"
#include "storage/settings_store.hpp"
#include "support/private_mount.hpp"
#include "support/temp_env.hpp"

namespace zilvo {
namespace {

using private_mount::Obstacle;
using private_mount::Obstructed;
using testing_support::TempEnv;

// Larger than one page, so that a write can be cut short part-way.
constexpr std::size_t kLarge = 3 * 4096 + 100;

struct Saver {
    const char* name;
    std::function<std::filesystem::path()> file;
    // Saves the new content; the error's text on failure.
    std::function<std::optional<std::string>()> save;
    const char* error_prefix;
};

template <typename Result>
std::optional<std::string> text_of(const Result& result) {
    if (result) {
        return std::nullopt;
    }
    if constexpr (requires { result.error().message(); }) {
        return result.error().message();
    } else {
        return result.error().display();
    }
}

std::vector<Saver> savers() {
    return {
        {"settings", settings_store::settings_path,
         [] {
             settings_store::DesktopSettings settings;
             settings.favorite_servers.assign(kLarge / 10, "server-01");
             return text_of(settings_store::SettingsStore::save(settings));
         },
         "settings io error: "},
        {"profile cache", profile_cache::profile_cache_path,
         [] {
             profile_service::ProfileV2 profile;
             profile.links.assign(kLarge / 100, std::string(90, 'l'));
             return text_of(profile_cache::ProfileCache::save(profile, "token"));
         },
         "profile cache io error: "},
        {"managed configuration cache",
         [] { return *managed_config_cache::cache_path("token", "de-1"); },
         [] {
             const nlohmann::json config{{"outbounds", std::string(kLarge, 'o')}};
             auto error = managed_config_cache::ManagedConfigCache::save("token", "de-1", config);
             return error ? std::optional(error.message()) : std::nullopt;
         },
         ""},
        {"legacy device id",
         [] { return data_dir::with_fallbacks() / device_id::kDeviceIdFileName; },
         [] { return text_of(device_id::load_or_create_legacy_id()); }, "device id IO failed: "},
        {"secret entry", [] { return *secure_storage::secret_path(secure_storage::kSessionEntry); },
         [] {
             return text_of(
                 secure_storage::SecureStorage::save_session_credential(std::string(kLarge, 's')));
         },
         "secure storage IO failed: "},
        {"device binding",
         [] { return data_dir::with_fallbacks() / device_identity_service::kBindingFileName; },
         [] {
             return text_of(device_identity_service::save_store(
                 {std::string(kLarge, 'd'), "installation-id"}));
         },
         "device identity IO failed: "},
    };
}

// The earlier file: not one that a reader would take, so that every writer, the legacy device
// id's too, has to replace it.
constexpr std::string_view kEarlier = "earlier content\n";

TEST(FullOrReadOnlyDataFolder, EverySaveFailsAndLeavesTheEarlierFile) {
    if (!private_mount::enter()) {
        return;
    }
    for (const auto obstacle : private_mount::kObstacles) {
        for (const auto& saver : savers()) {
            SCOPED_TRACE(std::string(saver.name) + ", " + private_mount::name(obstacle));
            TempEnv env;
            Obstructed folder(env.data_folder(), obstacle);
            const auto file = saver.file();
            // A first save with room: the folders exist and the size of the save is known.
            ASSERT_EQ(saver.save(), std::nullopt);
            const auto bytes = std::filesystem::file_size(file);
            ASSERT_FALSE(data_dir::write_file(file, kEarlier));
            folder.engage(file.parent_path(), bytes);
            ASSERT_FALSE(::testing::Test::HasFatalFailure());
            const auto before = private_mount::contents(env.data_folder());

            const auto error = saver.save();
            ASSERT_TRUE(error) << "the save reported success";
            EXPECT_TRUE(error->starts_with(saver.error_prefix)) << *error;
            EXPECT_NE(error->find(private_mount::error_text(obstacle)), std::string::npos)
                << *error;
            EXPECT_EQ(private_mount::contents(env.data_folder()), before);
        }
    }
}

}  // namespace
}  // namespace zilvo
