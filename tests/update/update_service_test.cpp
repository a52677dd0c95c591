// The release check and the installer download against the substitute service.

#include "update/update_service.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "service/device_identity_service.hpp"
#include "support/crypto.hpp"
#include "update/update_fixture.hpp"

namespace zilvo::update_service {
namespace {

using test_service::Answer;
using testing_support::UpdateTestBase;
using Kind = UpdateServiceError::Kind;

// Adds nothing to the base and gives the check tests a suite name of their own.
class UpdateServiceCheck : public UpdateTestBase {};

// Follows one release from the signed manifest to the fields of the check, then looks at the
// request that fetched it.
TEST_F(UpdateServiceCheck, VerifiedReleaseWithItsCohort) {
    release.mandatory = true;
    test_service::publish(service, signer, release);
    auto check = UpdateService::check("2.5.1");
    ASSERT_TRUE(check) << check.error().display();
    EXPECT_EQ(check->current_version, "2.5.1");
    EXPECT_EQ(check->available_version, "2.6.0");
    EXPECT_TRUE(check->update_available);
    EXPECT_TRUE(check->mandatory);
    EXPECT_EQ(check->download_url, release.download_url());
    EXPECT_EQ(check->sha256, crypto::sha256_hex(release.installer));
    ASSERT_TRUE(check->release_signature);
    EXPECT_EQ(check->release_signature->key_id, "zilvo-release-2026");
    EXPECT_EQ(check->changelog, "Что нового");

    // The running version is part of the path, so the service learns it from the address as well
    // as from the user agent.
    const auto requests = service.requests_to("GET", "/api/app/updates/windows/2.5.1");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].server_name, "app.zilvo.example");
    EXPECT_EQ(requests[0].header("user-agent"), "ZILVO VPN Desktop/2.5.1");
    // The request carries a release cohort but no device headers and no authorization.
    EXPECT_TRUE(requests[0].headers_with_prefix("x-zilvo-device").empty());
    EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
    const auto identity = device_identity_service::DeviceIdentityService::load_or_create();
    ASSERT_TRUE(identity);
    // The cohort is the SHA-256 in hex of this prefix, one zero byte and the installation id. The
    // service gets the digest and not the id itself.
    std::string input = "zilvo-desktop-release-cohort:";
    // Added on its own because a std::string built from a literal would end at the zero byte and
    // lose it.
    input.push_back('\0');
    input += identity->installation_id;
    EXPECT_EQ(requests[0].header("x-zilvo-release-cohort"), crypto::sha256_hex(input));
}

TEST_F(UpdateServiceCheck, WithoutAnIdentityTheRequestGoesOutWithoutCohort) {
    // The data folder cannot be created under a plain file.
    std::ofstream(env.root() / "not-a-folder") << "x";
    // With APPDATA below a plain file no identity can be stored. The check must still succeed and
    // leave the cohort header out, so an unusable data folder does not cut a user off from
    // updates.
    env.set("APPDATA", (env.root() / "not-a-folder").string());
    test_service::publish(service, signer, release);
    ASSERT_TRUE(UpdateService::check("2.5.1"));
    const auto requests = service.requests_to("GET", "/api/app/updates/windows/2.5.1");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("x-zilvo-release-cohort"), std::nullopt);
}

TEST_F(UpdateServiceCheck, ReleaseVersionAndNotes) {
    struct Case {
        std::string name;
        nlohmann::ordered_json manifest;
        // An empty value doubles as the expected failure, so such rows need no separate flag.
        std::optional<std::string> version;  // none: MissingVersion
        std::optional<std::string> changelog;
    };
    // A null latestVersion falls back to version, but an empty or malformed one does not: "2.6"
    // beside a valid version of 2.6.0 is still MissingVersion. An empty changelog likewise counts
    // as present and wins over the notes. In the array form the first entry is the version and the
    // third the changelog.
    const std::vector<Case> cases = {
        {"latestVersion wins", {{"latestVersion", "2.5.1"}, {"version", "9.9.9"}}, "2.5.1", {}},
        {"version alone", {{"version", "2.5.0"}}, "2.5.0", {}},
        {"null latestVersion", {{"latestVersion", nullptr}, {"version", "2.5.0"}}, "2.5.0", {}},
        {"empty latestVersion", {{"latestVersion", ""}, {"version", "2.6.0"}}, {}, {}},
        {"short latestVersion", {{"latestVersion", "2.6"}, {"version", "2.6.0"}}, {}, {}},
        {"leading zero", {{"latestVersion", "02.6.0"}}, {}, {}},
        {"pre-release", {{"latestVersion", "2.6.0-beta"}}, {}, {}},
        {"plus sign", {{"latestVersion", "+2.6.0"}}, {}, {}},
        {"four parts", {{"latestVersion", "2.6.0.1"}}, {}, {}},
        {"no version", {{"changelog", "x"}}, {}, {}},
        {"notes joined", {{"version", "2.5.1"}, {"notes", {"a", "b"}}}, "2.5.1", "a\nb"},
        {"empty notes", {{"version", "2.5.1"}, {"notes", nlohmann::json::array()}}, "2.5.1", ""},
        {"empty changelog over notes",
         {{"version", "2.5.1"}, {"changelog", ""}, {"notes", {"a"}}},
         "2.5.1",
         ""},
        {"array form", nlohmann::ordered_json::array({"2.5.0", nullptr, "c"}), "2.5.0", "c"},
    };
    for (const Case& c : cases) {
        service.set_update_manifest(c.manifest.dump());
        auto check = UpdateService::check("2.5.1");
        if (!c.version) {
            ASSERT_FALSE(check) << c.name;
            EXPECT_EQ(check.error().kind, Kind::MissingVersion) << c.name;
            continue;
        }
        ASSERT_TRUE(check) << c.name << ": " << check.error().display();
        EXPECT_EQ(check->available_version, c.version) << c.name;
        // The rows that succeed offer 2.5.0 or 2.5.1, neither newer than the running 2.5.1. That
        // is why they can do without an artifact.
        EXPECT_FALSE(check->update_available) << c.name;
        EXPECT_EQ(check->changelog, c.changelog) << c.name;
    }
}

TEST_F(UpdateServiceCheck, NoUpdateLeavesABrokenEntryAlone) {
    // Equal to the running version, so there is nothing to install and the artifact is not judged.
    release.version = "2.5.1";
    auto manifest = signer.manifest(release);
    // The same address and flag in a newer release would fail the integrity check. Here the check
    // succeeds, and the broken values must not reach the caller: the address, digest and signature
    // stay empty and mandatory stays false.
    manifest["artifact"]["downloadUrl"] = "http://evil.test/x.exe";
    manifest["artifact"]["releaseSignature"]["mandatory"] = true;
    service.set_update_manifest(manifest.dump());
    auto check = UpdateService::check("2.5.1");
    ASSERT_TRUE(check);
    EXPECT_FALSE(check->update_available);
    EXPECT_FALSE(check->mandatory);
    EXPECT_EQ(check->download_url, std::nullopt);
    EXPECT_EQ(check->sha256, std::nullopt);
    EXPECT_EQ(check->release_signature, std::nullopt);
}

TEST_F(UpdateServiceCheck, ReadingAndStatusFailures) {
    const std::string path = "/api/app/updates/windows/2.5.1";
    // Builds a valid manifest of exactly size bytes. The opening text takes 32 bytes and the
    // closing quote and brace 2, so a size of 100 gets 66 filler characters. The size must be at
    // least 34, or the unsigned subtraction wraps around.
    const auto padded = [](std::size_t size) {
        std::string body = R"({"version":"2.5.1","changelog":")";
        body += std::string(size - body.size() - 2, 'x');
        return body + "\"}";
    };
    // The body is two bytes long and just the declared length is too large, so the refusal has to
    // come from the header.
    Answer declared = Answer::text(200, "{}", "application/json");
    declared.content_length = kManifestBodyLimit + 1;
    // Chunked, so that nothing is declared and the limit is met while the body arrives.
    std::string chunked = padded(kManifestBodyLimit + 1);
    // One chunk in HTTP framing: the size in hex, the data, then a chunk of size zero that ends
    // the body. A chunk of 16 bytes would begin with "10". The size and the old text are read
    // before the assignment replaces them.
    chunked = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", chunked.size(), chunked);
    Answer streamed =
        Answer::text(200, chunked, "application/json").with_header("transfer-encoding", "chunked");
    // Chunked framing overrides the length, which is declared small here.
    streamed.content_length = 16;

    struct Case {
        std::string name;
        Answer answer;
        Kind kind;
        std::string text;  // the display text, or its start when it ends with "*"
    };
    // The limit itself is allowed and one byte more is not. Bodies that are too large count as
    // integrity failures, while status, JSON and connection errors are request failures. A key
    // given twice is refused even when both values are equal. The kind in the "ok" row is not
    // looked at.
    const std::vector<Case> cases = {
        {"exactly the limit", Answer::text(200, padded(kManifestBodyLimit), "application/json"),
         Kind::Request, "ok"},
        {"one byte over", Answer::text(200, padded(kManifestBodyLimit + 1), "application/json"),
         Kind::IntegrityFailed, std::string(kIntegrityText)},
        {"declared over", declared, Kind::IntegrityFailed, std::string(kIntegrityText)},
        {"streamed over", streamed, Kind::IntegrityFailed, std::string(kIntegrityText)},
        {"redirect", Answer::redirect(302, "https://app.zilvo.example/elsewhere"), Kind::Request,
         "update request failed: update manifest request failed: HTTP 302 Found"},
        {"server error", Answer::json(503, {{"error", "x"}}), Kind::Request,
         "update request failed: update manifest request failed: HTTP 503 Service Unavailable"},
        {"version twice", Answer::text(200, R"({"version":"2.6.0","version":"2.6.0"})"),
         Kind::Request, "update request failed: update manifest json failed: *"},
        {"not json", Answer::html(200), Kind::Request,
         "update request failed: update manifest json failed: *"},
        {"artifact without a key", Answer::text(200, R"({"version":"2.6.0","artifact":{}})"),
         Kind::Request, "update request failed: update manifest json failed: *"},
        {"connection dropped", Answer::dropped(), Kind::Request, "update request failed: http *"},
    };
    for (const Case& c : cases) {
        // Replaces the answer of the previous case on the same path.
        service.set_answer("GET", path, c.answer);
        auto check = UpdateService::check("2.5.1");
        if (c.text == "ok") {
            EXPECT_TRUE(check) << c.name << ": " << check.error().display();
            continue;
        }
        ASSERT_FALSE(check) << c.name;
        EXPECT_EQ(check.error().kind, c.kind) << c.name;
        // The end of these texts comes from the JSON parser or the transport, so just the part
        // before the star is compared. substr drops the star itself.
        if (c.text.ends_with('*')) {
            EXPECT_TRUE(check.error().display().starts_with(c.text.substr(0, c.text.size() - 1)))
                << c.name << ": " << check.error().display();
        } else {
            EXPECT_EQ(check.error().display(), c.text) << c.name;
        }
    }
    // The redirect was not followed.
    EXPECT_TRUE(service.requests_to("GET", "/elsewhere").empty());

    // Kept for last, since the cases above need the service to answer. The text names a connect
    // error here, unlike a connection that is dropped after it was made.
    service.stop_listening();
    auto offline = UpdateService::check("2.5.1");
    ASSERT_FALSE(offline);
    EXPECT_TRUE(offline.error().display().starts_with("update request failed: http connect error"))
        << offline.error().display();
}

TEST_F(UpdateServiceCheck, ManifestAddress) {
    // The version becomes the last part of the path, and the whole address is compared so that
    // scheme and folder are pinned too.
    EXPECT_EQ(manifest_url("2.5.1")->href(),
              "https://app.zilvo.example/api/app/updates/windows/2.5.1");
    EXPECT_EQ(manifest_url("2.5.1").value().hostname(), "app.zilvo.example");
}

// ---------------------------------------------------------------------------------------------

class UpdateDownload : public UpdateTestBase {
  protected:
    // Publishes the release and returns a real check of it, which the download tests then use or
    // alter. A failed check is reported with EXPECT because ASSERT cannot be used in a function
    // that returns a value. The caller then gets a default UpdateCheck.
    UpdateCheck checked() {
        test_service::publish(service, signer, release);
        auto check = UpdateService::check("2.5.1");
        EXPECT_TRUE(check) << check.error().display();
        return check.value_or(UpdateCheck{});
    }
};

TEST_F(UpdateDownload, WritesTheVerifiedInstallerToAPrivateFolder) {
    auto downloaded = UpdateService::download(checked());
    ASSERT_TRUE(downloaded) << downloaded.error().display();
    const auto requests = service.requests_to("GET", release.path());
    ASSERT_EQ(requests.size(), 1u);
    // The installer comes from another host than the manifest, and the user agent ends in
    // "updater".
    EXPECT_EQ(requests[0].server_name, "zilvo.example");
    EXPECT_EQ(requests[0].header("user-agent"), "ZILVO VPN Desktop/2.5.1 updater");

    EXPECT_EQ(downloaded->folder().parent_path(), temp_folder());
    // Two hex numbers without leading zeros, each of 1 to 16 digits, which is the range of a
    // non-zero 64-bit value. For example, 255 is written "ff" and not "00ff".
    EXPECT_TRUE(
        std::regex_match(downloaded->folder().filename().string(),
                         std::regex("zilvo-update-[1-9a-f][0-9a-f]{0,15}-[1-9a-f][0-9a-f]{0,15}")))
        << downloaded->folder();
    EXPECT_EQ(downloaded->file_path(), downloaded->folder() / "ZILVO-VPN-2.6.0-x64.exe");
    struct stat folder {};
    struct stat file {};
    // lstat does not follow links, so a symbolic link in place of the folder or file would show
    // its own mode here.
    ASSERT_EQ(::lstat(downloaded->folder().c_str(), &folder), 0);
    ASSERT_EQ(::lstat(downloaded->file_path().c_str(), &file), 0);
    // The mask 07777 also covers the set-id and sticky bits, so these must be clear too. The
    // folder is open to its owner alone, and the file can be read and written but not executed.
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    EXPECT_EQ(downloaded->file().read_back(), release.installer);
    EXPECT_TRUE(downloaded->verify_held(crypto::sha256_hex(release.installer)));

    // Copied first, because the path is still needed after release() has removed the folder.
    const auto folder_path = downloaded->folder();
    downloaded->release();
    EXPECT_FALSE(std::filesystem::exists(folder_path));
}

TEST_F(UpdateDownload, FailuresLeaveNothing) {
    // Taken once from a valid release. The cases below then change just the answer to the
    // download, so the values in the check stay correct throughout.
    const UpdateCheck check = checked();
    Answer declared = Answer::text(200, "MZ", "application/octet-stream");
    // A two-byte body that declares too much: the header alone must be enough to refuse it.
    declared.content_length = kInstallerBodyLimit + 1;
    // Chunked and declared small: refused while it arrives.
    std::string huge = fmt::format("{:x}\r\n", kInstallerBodyLimit + 1);
    // Exactly one byte over the limit, sent as a single chunk and followed by the closing chunk.
    huge.append(kInstallerBodyLimit + 1, 'x');
    huge.append("\r\n0\r\n\r\n");
    Answer streamed = Answer::text(200, std::move(huge), "application/octet-stream")
                          .with_header("transfer-encoding", "chunked");
    // The small declared length would pass the header check, so the limit has to be applied to the
    // bytes as they arrive.
    streamed.content_length = 16;
    std::string one_byte_changed = release.installer;
    // Flips one bit and keeps the length, so the digest is what fails.
    one_byte_changed[3] ^= 0x20;

    struct Case {
        std::string name;
        Answer answer;
        std::string text;
    };
    // A status other than success is reported with its number, and a redirect is treated the same
    // way, even to the same host. A body cut after 4 bytes is a transport error and not an
    // integrity failure, because the download does not complete.
    const std::vector<Case> cases = {
        {"not found", Answer::json(404, {{"error", "not_found"}}),
         "update request failed: загрузка установщика вернула HTTP 404 Not Found"},
        {"redirect", Answer::redirect(302, "https://zilvo.example/desktop/other.exe"),
         "update request failed: загрузка установщика вернула HTTP 302 Found"},
        {"declared over the limit", declared, std::string(kIntegrityText)},
        {"streamed over the limit", std::move(streamed), std::string(kIntegrityText)},
        {"one byte changed", Answer::text(200, one_byte_changed), std::string(kIntegrityText)},
        {"cut short", Answer::text(200, release.installer).cut_after(4),
         "update request failed: http *"},
    };
    for (const Case& c : cases) {
        service.set_answer("GET", release.path(), c.answer);
        auto downloaded = UpdateService::download(check);
        ASSERT_FALSE(downloaded) << c.name;
        if (c.text.ends_with('*')) {
            EXPECT_TRUE(
                downloaded.error().display().starts_with(c.text.substr(0, c.text.size() - 1)))
                << c.name << ": " << downloaded.error().display();
        } else {
            EXPECT_EQ(downloaded.error().display(), c.text) << c.name;
        }
        // Checked inside the loop, so a leftover folder is reported under the case that left it.
        EXPECT_TRUE(update_folders().empty()) << c.name;
    }
    // The redirect target was not requested.
    EXPECT_TRUE(service.requests_to("GET", "/desktop/other.exe").empty());
}

// A check can be altered between check() and download(), so download() must not rely on the
// earlier verification. Each case alters one field of a valid check.
TEST_F(UpdateDownload, ChecksTheValuesAgainBeforeDownloading) {
    const UpdateCheck good = checked();
    struct Case {
        std::string name;
        std::function<void(UpdateCheck&)> change;
        std::string text;
    };
    // Some values are well formed but not the signed ones: version 2.7.0 and the digest of "other"
    // can be refused only by comparing them with the signature or the file name. A check without
    // an update gets its own text and not the integrity one.
    const std::vector<Case> cases = {
        {"no update", [](UpdateCheck& c) { c.update_available = false; },
         "update install failed: обновление не требуется"},
        {"no digest", [](UpdateCheck& c) { c.sha256.reset(); }, std::string(kIntegrityText)},
        {"no signature", [](UpdateCheck& c) { c.release_signature.reset(); },
         std::string(kIntegrityText)},
        {"no version", [](UpdateCheck& c) { c.available_version.reset(); },
         std::string(kIntegrityText)},
        {"version form", [](UpdateCheck& c) { c.available_version = "2.6"; },
         std::string(kIntegrityText)},
        {"other version", [](UpdateCheck& c) { c.available_version = "2.7.0"; },
         std::string(kIntegrityText)},
        {"other digest", [](UpdateCheck& c) { c.sha256 = crypto::sha256_hex("other"); },
         std::string(kIntegrityText)},
        {"other host",
         [](UpdateCheck& c) {
             c.download_url = "https://evil.test/desktop/ZILVO-VPN-2.6.0-x64.exe";
         },
         std::string(kIntegrityText)},
        {"no address", [](UpdateCheck& c) { c.download_url.reset(); }, std::string(kIntegrityText)},
    };
    // Drops the manifest request made by checked(), so the log holds just what the cases cause.
    service.clear_requests();
    for (const Case& c : cases) {
        // A copy, so that the change of one case is gone in the next.
        UpdateCheck changed = good;
        c.change(changed);
        auto downloaded = UpdateService::download(changed);
        ASSERT_FALSE(downloaded) << c.name;
        EXPECT_EQ(downloaded.error().display(), c.text) << c.name;
    }
    EXPECT_EQ(installer_downloads(release), 0u);
    EXPECT_TRUE(update_folders().empty());
}

TEST_F(UpdateDownload, HeldFileMustStayTheWrittenOne) {
    const std::string digest = crypto::sha256_hex(release.installer);
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> swap;
    };
    // The first two cases keep the file and change its bytes, which reading through the held
    // handle shows. The others leave the held file as it was and change what the path leads to,
    // which needs a check of the path.
    const std::vector<Case> cases = {
        {"rewritten in place",
         [](const std::filesystem::path& p) { std::ofstream(p, std::ios::binary) << "evil"; }},
        {"one byte changed in place",
         [](const std::filesystem::path& p) {
             // Opening for both reading and writing does not truncate the file, so the length
             // stays the same and just the third byte, at offset 2, changes. The stream writes it
             // out when it closes at the end of the lambda.
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(2);
             f.put('!');
         }},
        {"replaced by another file",
         [](const std::filesystem::path& p) {
             const auto other = p.parent_path() / "other";
             // The new file is finished under another name and then renamed over the path, so the
             // path goes from the old file to the new one in a single step.
             std::ofstream(other, std::ios::binary) << "evil";
             std::filesystem::rename(other, p);
         }},
        {"replaced by a link to a copy",
         [this](const std::filesystem::path& p) {
             // The copy holds exactly the right bytes, so a digest of whatever the path leads to
             // would match. The refusal has to come from the path no longer being the held file.
             const auto copy = env.root() / "copy.exe";
             std::ofstream(copy, std::ios::binary) << release.installer;
             // The name has to be free first, as create_symlink fails on an existing path.
             std::filesystem::remove(p);
             std::filesystem::create_symlink(copy, p);
         }},
        {"removed", [](const std::filesystem::path& p) { std::filesystem::remove(p); }},
    };
    for (const Case& c : cases) {
        // Writes the file directly, with no manifest or service involved, so the test covers just
        // the held file.
        auto downloaded = DownloadedUpdate::write(release.file_name(), release.installer);
        ASSERT_TRUE(downloaded) << downloaded.error().display();
        // The digest matches before the swap, so the failure afterwards is caused by the swap.
        ASSERT_TRUE(downloaded->verify_held(digest));
        c.swap(downloaded->file_path());
        auto verified = downloaded->verify_held(digest);
        ASSERT_FALSE(verified) << c.name;
        EXPECT_EQ(verified.error().kind, Kind::IntegrityFailed) << c.name;
    }
    std::error_code ignored;
    // The copy lies outside the update folder, so the clean-up of the download does not reach it.
    std::filesystem::remove(env.root() / "copy.exe", ignored);
}

TEST_F(UpdateDownload, WriteFailsWithTheSystemText) {
    // The temporary folder itself does not exist. write() must fail here rather than create the
    // missing parent.
    env.set("TMPDIR", (env.root() / "missing").string());
    auto downloaded = DownloadedUpdate::write(release.file_name(), release.installer);
    ASSERT_FALSE(downloaded);
    // The system's own text for the missing folder follows the install prefix, so the user sees
    // the actual cause.
    EXPECT_EQ(downloaded.error().display(), "update install failed: No such file or directory");
}

}  // namespace
}  // namespace zilvo::update_service
