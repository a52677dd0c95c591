// The update commands through their hooks: the check's reply and telemetry outcome, and the
// install's order of steps, its refusals, its clean-up and its single flight.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "app/dispatcher.hpp"
#include "commands/update.hpp"
#include "support/crypto.hpp"
#include "update/update_fixture.hpp"

namespace zilvo::update_commands {
namespace {

using testing_support::RecordingLauncher;
using testing_support::UpdateTestBase;
using update_service::kIntegrityText;

class UpdateCommandsTest : public UpdateTestBase {
  protected:
    // Copies the launcher pointer as it is now, so a test that replaces launcher has to call
    // hooks() again afterwards. on_disconnect is different: the lambda reads it through this when
    // the disconnect runs. The lambdas refer to the fixture, which must outlive the commands that
    // hold them.
    UpdateHooks hooks() {
        UpdateHooks h;
        h.record_update_result = [this](std::string_view outcome, auto) {
            std::lock_guard lock(mutex);
            outcomes.emplace_back(outcome);
        };
        h.take_lifecycle_intent = [this] { step("intent"); };
        h.disconnect = [this]() -> std::expected<void, std::string> {
            // Recorded before the override runs, so a disconnect that fails or blocks still shows
            // in steps. TwoInstallsAtOnceShareOneRun depends on this to see that the first install
            // has come this far.
            step("disconnect");
            if (on_disconnect) {
                return on_disconnect();
            }
            return {};
        };
        h.exit_process = [this](int code) { step("exit " + std::to_string(code)); };
        h.launcher = launcher;
        return h;
    }
    void step(std::string name) {
        std::lock_guard lock(mutex);
        steps.push_back(std::move(name));
    }
    // Returns a copy made under the lock, so a test can poll it while an install on another thread
    // is still adding steps.
    std::vector<std::string> taken_steps() {
        std::lock_guard lock(mutex);
        return steps;
    }

    std::mutex mutex;
    std::vector<std::string> outcomes;
    std::vector<std::string> steps;
    std::function<std::expected<void, std::string>()> on_disconnect;
    std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
};

// Four checks in a row on one UpdateCommands: a newer release, the running version, a manifest
// that is too large and a service that has stopped. The outcomes list at the end has one entry for
// each, in that order.
TEST_F(UpdateCommandsTest, CheckRepliesAndRecordsItsOutcome) {
    UpdateCommands commands(hooks());
    test_service::publish(service, signer, release);
    UpdateInfo offered = commands.update_check();
    EXPECT_EQ(offered.status, "ok");
    EXPECT_TRUE(offered.update_required);
    EXPECT_EQ(offered.available_version, "2.6.0");
    EXPECT_EQ(offered.download_url, release.download_url());
    EXPECT_EQ(offered.sha256, crypto::sha256_hex(release.installer));
    EXPECT_EQ(offered.changelog, "Что нового");

    // The offered version equals the running 2.5.1, so the reply is still "ok" but has no address
    // and asks for no update.
    service.set_update_manifest(R"({"latestVersion":"2.5.1"})");
    UpdateInfo same = commands.update_check();
    EXPECT_EQ(same.status, "ok");
    EXPECT_FALSE(same.update_required);
    EXPECT_EQ(same.available_version, "2.5.1");
    EXPECT_EQ(same.download_url, std::nullopt);
    EXPECT_FALSE(same.mandatory);

    // One byte over the limit fails as "integrity", and the stopped service below fails as
    // "network". Both give the caller the same "unavailable" reply, so the recorded outcome is
    // what tells them apart.
    service.set_update_manifest(std::string(update_service::kManifestBodyLimit + 1, ' '));
    const UpdateInfo unavailable = commands.update_check();
    service.stop_listening();
    EXPECT_EQ(commands.update_check(), unavailable);

    UpdateInfo expected;
    expected.current_version = "2.5.1";
    expected.status = "unavailable";
    EXPECT_EQ(unavailable, expected);
    // Pins the written form: empty optionals appear as null instead of being left out, and the
    // keys keep this order.
    EXPECT_EQ(json::write(unavailable),
              R"({"currentVersion":"2.5.1","availableVersion":null,"updateRequired":false,)"
              R"("downloadUrl":null,"changelog":null,"status":"unavailable","sha256":null,)"
              R"("mandatory":false})");
    EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "ok", "integrity", "network"}));
    // A check must not disconnect, take the lifecycle intent or ask to exit.
    EXPECT_TRUE(taken_steps().empty());
}

TEST_F(UpdateCommandsTest, InstallStartsTheVerifiedFileAndAsksToExit) {
    UpdateCommands commands(hooks());
    release.mandatory = true;
    test_service::publish(service, signer, release);
    auto reply = commands.update_install();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, "installing");
    EXPECT_EQ(reply->changelog, kHandOverText);
    EXPECT_TRUE(reply->update_required);
    EXPECT_TRUE(reply->mandatory);
    EXPECT_EQ(reply->available_version, "2.6.0");
    EXPECT_EQ(reply->sha256, crypto::sha256_hex(release.installer));

    // The order matters: the intent is taken before the disconnect, and the exit is requested
    // last. Starts are kept by the launcher and not in this list.
    EXPECT_EQ(taken_steps(), (std::vector<std::string>{"intent", "disconnect", "exit 0"}));
    const auto starts = launcher->starts();
    ASSERT_EQ(starts.size(), 1u);
    // RecordingLauncher reads these bytes through the held file at the moment of the start, so
    // they are what an installer would have run from.
    EXPECT_EQ(starts[0].bytes, release.installer);
    const auto folders = update_folders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(starts[0].path, folders[0] / "ZILVO-VPN-2.6.0-x64.exe");
    // After a successful start the folder stays, since the installer runs from it. The failure
    // tests below expect the opposite.
    EXPECT_TRUE(std::filesystem::exists(starts[0].path));
    // An install reads the manifest too, but it records no check outcome.
    EXPECT_TRUE(outcomes.empty());
}

// One wrong byte, key, host, name or version: nothing downloaded, nothing touched, nothing left.
TEST_F(UpdateCommandsTest, RefusedReleasesChangeNothing) {
    using Json = nlohmann::ordered_json;
    // The three possible answers: a release that cannot be verified, a version that cannot be
    // read, and a version that is not newer than 2.5.1.
    const std::string integrity(kIntegrityText);
    const std::string missing = "update manifest does not contain version";
    const std::string not_needed = "update install failed: обновление не требуется";
    const auto artifact = [](Json& m) -> Json& { return m["artifact"]; };
    const auto url = [&](std::string text) {
        return [=](Json& m, const test_service::Release&) { m["artifact"]["downloadUrl"] = text; };
    };
    const std::string name = release.file_name();
    // Signs exactly what the manifest says after `change`, so only the rule itself refuses it.
    const auto resigned = [this](Json& m, test_service::SignedFields fields) {
        // Replaces the signature with one made over the given fields. The fields come by value, so
        // a case can alter them without touching the signer or the release.
        m["artifact"]["releaseSignature"]["signature"] = crypto::base64_encode(signer.sign(fields));
    };

    struct Case {
        std::string name;
        std::function<void(Json&, const test_service::Release&)> change;
        std::string text;
    };
    // Each row starts from a valid manifest and breaks one thing. The version rows include
    // 4294967296, which is 2 to the power of 32 and so one more than an unsigned 32-bit part can
    // hold. The address rows keep the correct file name at the end, so the scheme, host, port,
    // path case or suffix is what gets them refused.
    const std::vector<Case> cases = {
        {"flipped signature byte",
         [&](Json& m, const auto&) {
             auto sig = *crypto::base64_decode(
                 artifact(m)["releaseSignature"]["signature"].get<std::string>());
             // Flips a single bit and encodes again, so the text stays valid base64 of the same
             // length and it is the signature check that has to fail.
             sig[10] ^= 0x40;
             artifact(m)["releaseSignature"]["signature"] = crypto::base64_encode(sig);
         },
         integrity},
        {"unknown key id",
         [&](Json& m, const auto& r) {
             // The new key id goes into both the signed fields and the manifest, so the two agree
             // and the signature fits them. What remains wrong is that no trusted key has this id.
             auto f = signer.fields_of(r);
             f.key_id = "zilvo-release-2027";
             artifact(m)["releaseSignature"]["keyId"] = f.key_id;
             resigned(m, f);
         },
         integrity},
        {"signed by another key",
         [&](Json& m, const auto& r) {
             // A second signer signs the correct fields while the manifest still names the first
             // signer's key id, so the signature does not fit the key it claims.
             test_service::ReleaseSigner other;
             artifact(m)["releaseSignature"]["signature"] =
                 crypto::base64_encode(other.sign(signer.fields_of(r)));
         },
         integrity},
        {"capital hex digest",
         [&](Json& m, const auto& r) {
             auto f = signer.fields_of(r);
             // Upper-case hex stands for the same digest, and the signature is made over the
             // upper-case text. The refusal is therefore about the form of the digest and not its
             // value.
             for (auto& c : f.sha256)
                 c = static_cast<char>(std::toupper(c));
             artifact(m)["sha256"] = f.sha256;
             resigned(m, f);
         },
         integrity},
        {"wrong platform line",
         [&](Json& m, const auto& r) {
             // The manifest fields stay as they were and just the signed platform changes, so the
             // signature does not match what the client expects to have been signed.
             auto f = signer.fields_of(r);
             f.platform = "macos";
             resigned(m, f);
         },
         integrity},
        {"mandatory flag changed",
         [&](Json& m, const auto&) { artifact(m)["releaseSignature"]["mandatory"] = true; },
         integrity},
        {"x86 file name",
         [&](Json& m, const auto& r) {
             // File name, address and signature all agree here, which leaves the x86 ending as the
             // reason for the refusal. The next row does the same with letter case.
             auto f = signer.fields_of(r);
             f.file_name = "ZILVO-VPN-2.6.0-x86.exe";
             artifact(m)["fileName"] = f.file_name;
             artifact(m)["downloadUrl"] = "https://zilvo.example/desktop/" + f.file_name;
             resigned(m, f);
         },
         integrity},
        {"lower-case file name",
         [&](Json& m, const auto& r) {
             auto f = signer.fields_of(r);
             f.file_name = "zilvo-vpn-2.6.0-x64.exe";
             artifact(m)["fileName"] = f.file_name;
             artifact(m)["downloadUrl"] = "https://zilvo.example/desktop/" + f.file_name;
             resigned(m, f);
         },
         integrity},
        {"no signature", [&](Json& m, const auto&) { artifact(m)["releaseSignature"] = nullptr; },
         integrity},
        {"no artifact", [&](Json& m, const auto&) { m.erase("artifact"); }, integrity},
        {"http scheme", url("http://zilvo.example/desktop/" + name), integrity},
        {"other host", url("https://downloads.example/desktop/" + name), integrity},
        {"longer sub-domain", url("https://cdn.www.zilvo.example/desktop/" + name), integrity},
        {"port 8443", url("https://zilvo.example:8443/desktop/" + name), integrity},
        {"port 80", url("https://zilvo.example:80/desktop/" + name), integrity},
        {"user information", url("https://zilvo@zilvo.example/desktop/" + name), integrity},
        {"query", url("https://zilvo.example/desktop/" + name + "?v=1"), integrity},
        {"bare ?", url("https://zilvo.example/desktop/" + name + "?"), integrity},
        {"fragment", url("https://zilvo.example/desktop/" + name + "#x"), integrity},
        {"bare #", url("https://zilvo.example/desktop/" + name + "#"), integrity},
        {"Desktop in the path", url("https://zilvo.example/Desktop/" + name), integrity},
        {"version 1.2", [](Json& m, const auto&) { m["latestVersion"] = "1.2"; }, missing},
        {"version 01.2.3", [](Json& m, const auto&) { m["latestVersion"] = "01.2.3"; }, missing},
        {"version 1.2.3-rc1", [](Json& m, const auto&) { m["latestVersion"] = "1.2.3-rc1"; },
         missing},
        {"version 4294967296.0.0",
         [](Json& m, const auto&) { m["latestVersion"] = "4294967296.0.0"; }, missing},
        {"older version", [](Json& m, const auto&) { m["latestVersion"] = "2.5.0"; }, not_needed},
        {"equal version", [](Json& m, const auto&) { m["latestVersion"] = "2.5.1"; }, not_needed},
    };
    UpdateCommands commands(hooks());
    // The installer is available during all the cases, so the zero download count at the end means
    // that it was not requested, and not that it could not be had.
    test_service::serve_installer(service, release);
    for (const Case& c : cases) {
        // Built afresh for each case, so one change does not carry over into the next. The same
        // UpdateCommands serves all of them, so a refused install must also leave it ready for
        // another.
        Json manifest = signer.manifest(release);
        c.change(manifest, release);
        service.set_update_manifest(manifest.dump());
        auto reply = commands.update_install();
        ASSERT_FALSE(reply) << c.name;
        EXPECT_EQ(reply.error(), c.text) << c.name;
    }
    // Counted over the whole loop: a single request, step, start or leftover folder from any case
    // fails the test.
    EXPECT_EQ(installer_downloads(release), 0u);
    EXPECT_TRUE(taken_steps().empty());
    EXPECT_TRUE(launcher->starts().empty());
    EXPECT_TRUE(update_folders().empty());
}

TEST_F(UpdateCommandsTest, InstallerBytesThatDifferFromTheSignedDigest) {
    test_service::publish(service, signer, release);
    std::string changed = release.installer;
    // Changes the last byte and keeps the length, so the size gives nothing away and the digest
    // has to catch it.
    changed.back() ^= 0x01;
    // Has to follow publish, since it replaces the installer answer for the same path. The
    // manifest still carries the digest of the unchanged bytes.
    service.set_answer("GET", release.path(), test_service::Answer::text(200, changed));
    UpdateCommands commands(hooks());
    EXPECT_EQ(commands.update_install().error(), kIntegrityText);
    // One download is expected, because the digest can be compared only once the bytes have
    // arrived. The refusal still comes before the intent and the disconnect.
    EXPECT_EQ(installer_downloads(release), 1u);
    EXPECT_TRUE(taken_steps().empty());
    EXPECT_TRUE(update_folders().empty());
}

TEST_F(UpdateCommandsTest, WithTheBuiltInKeysEveryUpdateFailsItsIntegrityCheck) {
    // The key list the build was configured with: it never holds the test's key.
    trust.reset();
    test_service::publish(service, signer, release);
    UpdateCommands commands(hooks());
    EXPECT_EQ(commands.update_install().error(), kIntegrityText);
    // The manifest is refused before the installer is requested, although the service would
    // deliver it.
    EXPECT_EQ(installer_downloads(release), 0u);
    EXPECT_TRUE(taken_steps().empty());
}

TEST_F(UpdateCommandsTest, FailuresAfterTheDownloadRemoveTheInstaller) {
    test_service::publish(service, signer, release);
    struct Case {
        std::string name;
        std::function<std::expected<void, std::string>()> on_disconnect;
        std::optional<std::string> launcher_error;
        std::string text;
        std::vector<std::string> steps;
        std::size_t starts;
    };
    // Turns a change to the installer file into a disconnect hook. The disconnect runs after the
    // file is written and before the launcher starts it, so the change lands in that gap. at(0)
    // throws if no update folder exists yet, instead of reading past the end.
    const auto swap = [this](auto change) {
        return [this, change]() -> std::expected<void, std::string> {
            const auto folders = update_folders();
            change(folders.at(0) / release.file_name());
            return {};
        };
    };
    // A disconnect error reaches the caller word for word, while a launcher error gets the install
    // prefix. "start fails" expects one start because RecordingLauncher records the attempt before
    // it returns its error. The two changed files expect none, since they must be noticed before
    // the launcher is called.
    const std::vector<Case> cases = {
        {"disconnect fails",
         [] {
             return std::expected<void, std::string>(std::unexpected("xray process failed: boom"));
         },
         {},
         "xray process failed: boom",
         {"intent", "disconnect"},
         0},
        {"start fails",
         {},
         "Access is denied.",
         "update install failed: не удалось запустить установщик: Access is denied.",
         {"intent", "disconnect"},
         1},
        {"file rewritten before the start",
         swap([](const std::filesystem::path& p) { std::ofstream(p, std::ios::binary) << "evil"; }),
         {},
         std::string(kIntegrityText),
         {"intent", "disconnect"},
         0},
        {"file replaced before the start",
         swap([this](const std::filesystem::path& p) {
             // The rename puts a new file at the path while the held handle still refers to the
             // old one with the right bytes. Reading through the handle alone would not notice
             // this.
             const auto other = p.parent_path() / "other";
             std::ofstream(other, std::ios::binary) << release.installer << "!";
             std::filesystem::rename(other, p);
         }),
         {},
         std::string(kIntegrityText),
         {"intent", "disconnect"},
         0},
    };
    for (const Case& c : cases) {
        // The steps belong to the fixture and would add up over the cases. No install is running
        // at this point.
        steps.clear();
        on_disconnect = c.on_disconnect;
        // Must come before hooks(), which copies this pointer. A new launcher also starts with no
        // recorded starts and no error from the previous case.
        launcher = std::make_shared<RecordingLauncher>();
        if (c.launcher_error) {
            launcher->fail_with(*c.launcher_error);
        }
        UpdateCommands commands(hooks());
        auto reply = commands.update_install();
        ASSERT_FALSE(reply) << c.name;
        EXPECT_EQ(reply.error(), c.text) << c.name;
        EXPECT_EQ(taken_steps(), c.steps) << c.name;
        EXPECT_EQ(launcher->starts().size(), c.starts) << c.name;
        EXPECT_TRUE(update_folders().empty()) << c.name;
    }
}

TEST_F(UpdateCommandsTest, ThisSystemRefusesBeforeTouchingTheConnection) {
    test_service::publish(service, signer, release);
    UpdateHooks system = hooks();
    // A missing launcher means that this system cannot run installers.
    system.launcher = nullptr;
    UpdateCommands commands(system);
    auto reply = commands.update_install();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(),
              "update install failed: не удалось запустить установщик: Windows installers cannot "
              "run on this system");
    // The refusal comes before the intent and the disconnect, so a user who cannot install keeps
    // the connection.
    EXPECT_TRUE(taken_steps().empty());
    EXPECT_TRUE(update_folders().empty());
}

TEST_F(UpdateCommandsTest, TwoInstallsAtOnceShareOneRun) {
    test_service::publish(service, signer, release);
    std::promise<void> second_waiting;
    // The lambda is stored in a std::function, which needs a copyable callable. A shared_future
    // can be copied and a plain future cannot.
    auto released = second_waiting.get_future().share();
    on_disconnect = [released]() -> std::expected<void, std::string> {
        released.wait();
        return {};
    };
    UpdateCommands commands(hooks());
    auto first = std::async(std::launch::async, [&] { return commands.update_install(); });
    // The first holds in its disconnect until the second has joined it.
    while (taken_steps().size() < 2) {
        // The first two steps are the intent and the disconnect, so two entries mean that the
        // first install has reached its disconnect, where it waits.
        std::this_thread::yield();
    }
    auto second = std::async(std::launch::async, [&] { return commands.update_install(); });
    // Releasing the first install before this count rises could let it finish, and the second
    // would then start a run of its own.
    while (commands.waiting_installs() == 0) {
        std::this_thread::yield();
    }
    second_waiting.set_value();
    const auto a = first.get();
    const auto b = second.get();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    // Both callers get equal replies, while the counts below show one download, one start and one
    // exit request.
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(installer_downloads(release), 1u);
    EXPECT_EQ(launcher->starts().size(), 1u);
    EXPECT_EQ(taken_steps(), (std::vector<std::string>{"intent", "disconnect", "exit 0"}));
    EXPECT_EQ(update_folders().size(), 1u);
}

TEST_F(UpdateCommandsTest, DispatcherAnswersThroughTheResolver) {
    dispatcher::Dispatcher dispatcher;
    register_update_commands(dispatcher, hooks());
    const auto call = [&](std::string command) {
        // The callback shares ownership of the promise, so the promise lasts until the reply is
        // delivered, on whichever thread that happens. get() below blocks until then.
        auto answer = std::make_shared<std::promise<dispatcher::Reply>>();
        auto future = answer->get_future();
        EXPECT_TRUE(dispatcher.dispatch(
            {std::move(command), nlohmann::ordered_json::object(),
             [answer](dispatcher::Reply value) { answer->set_value(std::move(value)); }}));
        return future.get();
    };
    service.set_update_manifest(R"({"latestVersion":"2.5.1","notes":["a","b"]})");
    const auto checked = call("update_check");
    ASSERT_TRUE(checked);
    // Keys in the record's declaration order.
    EXPECT_EQ(checked->dump(), R"({"currentVersion":"2.5.1","availableVersion":"2.5.1",)"
                               R"("updateRequired":false,"downloadUrl":null,"changelog":"a\nb",)"
                               R"("status":"ok","sha256":null,"mandatory":false})");
    // The manifest still offers the running version, so the install is refused. Its error passes
    // through the dispatcher unchanged.
    const auto installed = call("update_install");
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "update install failed: обновление не требуется");
    // The single "ok" comes from update_check; the install adds no entry.
    EXPECT_EQ(outcomes, std::vector<std::string>{"ok"});
}

}  // namespace
}  // namespace zilvo::update_commands
