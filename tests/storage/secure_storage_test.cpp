/*
 * Runs secret entries through save, read and delete, then checks the private-file writers for file
 * names, permissions and failure behaviour. Each test builds a TempEnv first, and the storage
 * calls find their folders through variables such as APPDATA and XDG_DATA_HOME, so changing a
 * variable mid-test redirects the next call. Two result styles are mixed here: the SecureStorage
 * calls are true on success, while the file writers return an error code that is false on success,
 * which is why successful writes sit inside ASSERT_FALSE.
 */
#include "storage/secure_storage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <vector>

#include "storage/data_dir.hpp"
#include "support/temp_env.hpp"

namespace zilvo::secure_storage {
namespace {

using testing_support::TempEnv;

// Gives success a text of its own, so comparing with an expected error fails readably when the
// call succeeded. Calling error() on a result that holds a value would be undefined.
std::string message_of(const std::expected<void, SecureStorageError>& result) {
    return result ? "ok" : result.error().message();
}

TEST(SecureStorage, RoundTripsEachEntry) {
    TempEnv env;
    ASSERT_TRUE(SecureStorage::save_session_credential("  session token  "));
    // Only the device credential is trimmed: " \n cred-1 \t" reads back as "cred-1", while the
    // session credential keeps both spaces on each side.
    ASSERT_TRUE(SecureStorage::save_device_credential(" \n cred-1 \t"));
    const std::string key(32, '\x01');
    ASSERT_TRUE(SecureStorage::save_device_private_key(key));

    EXPECT_EQ(SecureStorage::get_session_credential().value(), "  session token  ");
    EXPECT_EQ(SecureStorage::get_device_credential().value(), "cred-1");
    EXPECT_EQ(SecureStorage::get_device_private_key().value(), key);

    // The file holds the protected value, never the clear text.
    std::ifstream file(env.data_folder() / "desktop-session.dpapi", std::ios::binary);
    // The inner parentheses stop this from being parsed as a function declaration, and the empty
    // braces are the end-of-stream iterator.
    std::string blob((std::istreambuf_iterator<char>(file)), {});
    EXPECT_EQ(blob.find("session token"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat((env.data_folder() / "desktop-session.dpapi").c_str(), &info), 0);
    // The mask drops the file-type bits that st_mode also carries, leaving just the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(SecureStorage, EmptyValuesDeleteAndMissingEntriesReadAsNone) {
    TempEnv env;
    // A missing entry is a successful read that holds nothing. If it were reported as an error,
    // value() would throw here.
    EXPECT_EQ(SecureStorage::get_session_credential().value(), std::nullopt);
    EXPECT_TRUE(SecureStorage::delete_session_credential());
    ASSERT_TRUE(SecureStorage::save_device_credential("cred"));
    // U+3000 is the ideographic space, so trimming has to know Unicode whitespace and not just
    // ASCII. The value shrinks to empty, and saving an empty value removes the file written by the
    // save before.
    ASSERT_TRUE(SecureStorage::save_device_credential(" \u3000 "));
    EXPECT_FALSE(std::filesystem::exists(env.data_folder() / "device-credential.dpapi"));
    EXPECT_EQ(SecureStorage::get_device_credential().value(), std::nullopt);
}

TEST(SecureStorage, WithoutAppdataSavesAndReadsFailButDeletesSucceed) {
    TempEnv env;
    env.unset("APPDATA");
    EXPECT_EQ(message_of(SecureStorage::save_session_credential("x")),
              "cannot resolve secure storage directory");
    EXPECT_EQ(SecureStorage::get_session_credential().error().message(),
              "cannot resolve secure storage directory");
    // With no folder to resolve there is nothing to delete, so this counts as done where saving
    // and reading must report the error.
    EXPECT_TRUE(SecureStorage::delete_session_credential());
}

TEST(SecureStorage, ForeignOrDamagedBlobFailsToOpen) {
    TempEnv env;
    ASSERT_TRUE(SecureStorage::save_session_credential("mine"));
    // Another user's key material: the same blob no longer opens.
    env.set("XDG_DATA_HOME", (env.root() / "other-user").string());
    // Only the key's folder moved. The blob is still in the data folder, so the failure has to
    // come from opening it and must not look like a missing entry.
    EXPECT_EQ(SecureStorage::get_session_credential().error().message(),
              "secure storage crypto failed: CryptUnprotectData failed");

    ASSERT_FALSE(data_dir::write_file(env.data_folder() / "device-key-v1.dpapi", "short"));
    EXPECT_EQ(SecureStorage::get_device_private_key().error().message(),
              "secure storage crypto failed: CryptUnprotectData failed");
}

TEST(SecureStorage, InvalidUtf8TextEntryIsACryptoError) {
    TempEnv env;
    // save_secret takes raw bytes under the same entry name that the session getter reads. 0xC3
    // opens a two-byte UTF-8 sequence and "(" cannot continue it, so the blob itself opens and the
    // text check on reading fails.
    ASSERT_TRUE(save_secret("desktop-session", "\xC3("));
    auto result = SecureStorage::get_session_credential();
    ASSERT_FALSE(result);
    // rfind from position 0 is a prefix test, which leaves the rest of the message free to vary.
    EXPECT_EQ(result.error().message().rfind("secure storage crypto failed: ", 0), 0u);
}

TEST(SecureStorage, KeyFileIsPrivateAndSharedByConcurrentFirstUsers) {
    TempEnv env;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // No key exists yet, so all eight threads may try to create it at once. The index is
        // captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([i] { (void)save_secret("entry-" + std::to_string(i), "v"); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(SecureStorage::save_session_credential("after the race"));
    EXPECT_EQ(SecureStorage::get_session_credential().value(), "after the race");
    const auto key = env.root() / "xdg-data" / "zilvo-vpn" / "secret-key";
    struct stat info {};
    ASSERT_EQ(::stat(key.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // A key cut short, or written twice into one file by racing threads, would have a different
    // size.
    EXPECT_EQ(info.st_size, 32);
    ASSERT_EQ(::stat(key.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_FALSE(std::filesystem::exists(env.data_folder() / "secret-key"))
        << "the key never lives beside the secrets";
}

TEST(PrivateFiles, AtomicWriteUsesTemporarySiblingAndLeavesNothingOnFailure) {
    TempEnv env;
    const auto folder = env.root() / "files";
    std::filesystem::create_directories(folder);
    // The last extension gives way to ".tmp-" and the number as 16 zero-padded hex digits, so
    // 0xabc becomes 0000000000000abc. A name without an extension just gets the suffix.
    EXPECT_EQ(temporary_sibling(folder / "desktop-session.dpapi", 0xabc),
              folder / "desktop-session.tmp-0000000000000abc");
    EXPECT_EQ(temporary_sibling(folder / "device-binding-v2.json", 1).filename(),
              "device-binding-v2.tmp-0000000000000001");
    EXPECT_EQ(temporary_sibling(folder / "noext", 2).filename(), "noext.tmp-0000000000000002");

    const auto target = folder / "value.json";
    ASSERT_FALSE(write_private_file_atomic(target, "old"));
    // A folder in the target's place that cannot be set aside (the kept name would be too long
    // while the temporary's still fits) makes the rename fail: the folder stays untouched and no
    // temporary is left behind.
    const auto blocked = folder / (std::string(234, 'b') + ".json");
    // The temporary's name is 234 + 5 for ".tmp-" + 16 digits = 255 bytes, exactly the usual limit
    // for one file name. A longer stem would make the write fail before it reached the rename.
    ASSERT_LE(temporary_sibling(blocked, 0).filename().string().size(), 255u);
    std::filesystem::create_directories(blocked / "inside");
    EXPECT_TRUE(write_private_file_atomic(blocked, "new"));
    EXPECT_TRUE(std::filesystem::is_directory(blocked / "inside"));
    // The scan covers the whole folder, so it also catches a temporary left by the earlier
    // successful write.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos)
            << entry.path();
    }
    ASSERT_FALSE(write_private_file_atomic(target, "new"));
    std::ifstream file(target);
    std::string content((std::istreambuf_iterator<char>(file)), {});
    EXPECT_EQ(content, "new");
}

TEST(PrivateFiles, InPlaceWriteTruncatesAndTightensPermissions) {
    TempEnv env;
    const auto path = env.root() / "config.json";
    { std::ofstream(path) << "a much longer earlier content"; }
    ::chmod(path.c_str(), 0644);
    // The old content is longer on purpose: without truncation the file would read "newuch longer
    // earlier content". It also starts as 0644, since a mode given when opening applies only to a
    // file being created and an existing one has to be tightened separately.
    ASSERT_FALSE(write_private_file(path, "new"));
    std::ifstream file(path);
    std::string content((std::istreambuf_iterator<char>(file)), {});
    EXPECT_EQ(content, "new");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(PrivateFiles, TheAtomicWritesTemporaryIsANewFileOfItsOwn) {
    TempEnv env;
    const auto folder = env.root() / "files";
    std::filesystem::create_directories(folder);
    const auto target = folder / "device-binding-v2.json";
    ASSERT_FALSE(write_private_file_atomic(target, "old"));
    const auto outside = env.root() / "outside.txt";
    { std::ofstream(outside) << "the user's own"; }
    // Something already at the temporary's name: a link to a file outside, or a file.
    std::filesystem::create_symlink(outside, temporary_sibling(target, 7));
    { std::ofstream(temporary_sibling(target, 8)) << "not ours"; }
    for (const std::uint64_t random : {7u, 8u}) {
        // The third argument fixes the number in the temporary's name, which lets the test occupy
        // that name beforehand: 7 is the link and 8 the plain file.
        EXPECT_EQ(write_private_file_atomic(target, "new", random), std::errc::file_exists);
        EXPECT_TRUE(std::filesystem::exists(
            std::filesystem::symlink_status(temporary_sibling(target, random))))
            << "what was there is not ours to remove";
    }
    // Opening the temporary through the link would have overwritten this file.
    std::ifstream file(outside);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(file)), {}), "the user's own");
    std::ifstream kept(target);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), "old");
    // A free number succeeds with the same target, so the two refusals came from the occupied
    // names alone.
    EXPECT_FALSE(write_private_file_atomic(target, "new", 9));
}

TEST(SecureStorage, AKeyFolderLeftOpenToOthersIsMadePrivate) {
    // The web view used to make the program's data folder, where the key lives, 0755; a user may
    // have put it elsewhere with a link.
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "a link to the folder" : "the folder itself");
        TempEnv env;
        const auto folder = env.root() / "xdg-data" / "zilvo-vpn";
        // In the linked case the permissions and the key are checked on the folder the link leads
        // to, since that is where the key really lies.
        const auto real = linked ? env.root() / "elsewhere" : folder;
        std::filesystem::create_directories(real);
        ::chmod(real.c_str(), 0755);
        if (linked) {
            std::filesystem::create_directories(folder.parent_path());
            std::filesystem::create_directory_symlink(real, folder);
        }
        ASSERT_TRUE(SecureStorage::save_session_credential("value"));
        struct stat info {};
        ASSERT_EQ(::stat(real.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        EXPECT_TRUE(std::filesystem::exists(real / "secret-key"));
    }
}

}  // namespace
}  // namespace zilvo::secure_storage
