// Locating the packaged core and checking it against the built-in digest (in the test build, the
// fake core's), through the opened file.

#include "engine/xray_binary.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "engine/core_process_fixture.hpp"
#include "support/crypto.hpp"

namespace zilvo::xray_process {
namespace {

using namespace core_process_testing;

// The build supplies the folder. Tests work on copies of this file, since several of them change,
// replace or delete the core.
const fs::path kFakeCore = fs::path(ZILVO_FAKE_CORE_RESOURCE_DIR) / "bin" / "xray";

// Gives the digest a file has right now, so a case can expect the file's true digest and still be
// refused for another reason, such as its size.
std::string digest_of(const fs::path& file) {
    std::string bytes(fs::file_size(file), '\0');
    std::ifstream(file, std::ios::binary)
        .read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return crypto::sha256_hex(bytes);
}

// A file of `size` bytes, all zero but the last, which is 1.
fs::path sized_file(const fs::path& file, std::uint64_t size) {
    // `size` must be at least 1, because `size - 1` on an unsigned zero would wrap to a huge
    // length.
    fs::create_directories(file.parent_path());
    fake_core_harness::write_file(file, "");
    // Growing the empty file fills it with zeros up to one byte short of the size, without holding
    // 64 MiB in memory.
    fs::resize_file(file, size - 1);
    // Append mode is needed here: opened for plain output, the file would be cut back to nothing
    // and end up one byte long.
    std::ofstream(file, std::ios::binary | std::ios::app) << '\x01';
    return file;
}

class PackagedFile : public CoreProcessTest {
  protected:
    // The copy is named `xray` whatever the folder, because the integrity error quotes the file
    // name.
    fs::path copy_of_core(const fs::path& folder) {
        fs::create_directories(folder);
        fs::copy_file(kFakeCore, folder / "xray", fs::copy_options::overwrite_existing);
        return folder / "xray";
    }
};

// The content, kind of file and size each have to pass on their own; a right digest does not make
// up for a link or for a file over the cap.
TEST_F(PackagedFile, OnlyTheExactFileOfAtMostTheCapPasses) {
    const fs::path dir = env.root() / "files";
    const fs::path good = copy_of_core(dir / "good");
    const std::string digest = digest_of(good);

    const fs::path changed = copy_of_core(dir / "changed");
    {
        // Opening for both reading and writing keeps the content, so only the byte at 4096 changes
        // and the size stays the same.
        std::fstream file(changed, std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(4096);
        const char byte = static_cast<char>(file.get());
        file.seekp(4096);
        // Flipping the lowest bit gives a different byte whatever was there, which writing a fixed
        // value would not.
        file.put(static_cast<char>(byte ^ 1));
    }
    fs::create_directories(dir / "link");
    fs::create_symlink(good, dir / "link" / "xray");
    fs::create_directories(dir / "folder" / "xray");
    // The cap itself is allowed. With its own digest, a file of 67108864 bytes passes and one of
    // 67108865 is refused.
    const fs::path at_cap = sized_file(dir / "cap" / "xray", kPackagedFileCap);
    const fs::path over_cap = sized_file(dir / "over" / "xray", kPackagedFileCap + 1);

    struct Case {
        const char* name;
        fs::path file;
        std::string expected;
        bool passes;
    };
    // The digest is compared as text, so the same value in upper case must fail.
    std::string upper = digest;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const std::vector<Case> cases{
        {"exact", good, digest, true},
        {"changed byte", changed, digest, false},
        {"digest in upper case", good, upper, false},
        {"symbolic link to the good file", dir / "link" / "xray", digest, false},
        {"directory", dir / "folder" / "xray", digest, false},
        {"missing", dir / "missing" / "xray", digest, false},
        {"64 MiB", at_cap, digest_of(at_cap), true},
        {"64 MiB and one byte", over_cap, digest_of(over_cap), false},
    };
    for (const auto& c : cases) {
        auto verified = verify_packaged_file(c.file, c.expected);
        EXPECT_EQ(verified.has_value(), c.passes) << c.name;
        if (!verified) {
            // One error text serves every cause, from a missing file to a changed byte, so only
            // the case name tells which one failed.
            EXPECT_EQ(verified.error(), "packaged component integrity check failed: xray")
                << c.name;
        } else {
            EXPECT_EQ(verified->path(), c.file) << c.name;
        }
    }
}

// Candidates are tried in order and the search ends at the first regular file, good or bad. The
// opening lookup finds nothing only if the later places, such as the test program's own folder and
// `/opt/zilvo-vpn`, hold no core either.
TEST_F(PackagedFile, TheFirstExistingCandidateDecides) {
    const fs::path resources = env.root() / "resources";
    env.set("ZILVO_RESOURCE_DIR", resources.string());
    auto none = resolve_binary();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), "xray process error: packaged Xray binary not found");

    // A directory in the first place is passed over.
    fs::create_directories(resources / "bin" / "xray");
    copy_of_core(resources);
    auto second = resolve_binary();
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(second->path(), resources / "xray");

    // A bad file in the first place fails the lookup, although a good one follows.
    fs::remove(resources / "bin" / "xray");
    fake_core_harness::write_file(resources / "bin" / "xray", "not the core");
    auto bad = resolve_binary();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(),
              "xray process error: packaged component integrity check failed: xray");
}

TEST_F(PackagedFile, CandidatesStartWithTheResourceFolderEvenWhenItIsEmpty) {
    env.set("ZILVO_RESOURCE_DIR", "");
    const auto candidates = core_candidates();
    // Stops the test before the fixed indexes below could read past the end of a shorter list.
    ASSERT_GE(candidates.size(), 6u);
    EXPECT_EQ(candidates[0], fs::path("bin") / "xray");
    EXPECT_EQ(candidates[1], fs::path("xray"));
    // On Linux this link leads to the running program, here the test itself, so its folder is
    // where an installed program would look beside itself.
    const fs::path own = fs::read_symlink("/proc/self/exe").parent_path();
    EXPECT_EQ(candidates[2], own / "bin" / "xray");
    EXPECT_EQ(candidates.back(), fs::path("/opt/zilvo-vpn/xray"));

    // With the variable gone, the program's own folder moves up from third place to first.
    env.unset("ZILVO_RESOURCE_DIR");
    EXPECT_EQ(core_candidates()[0], own / "bin" / "xray");
}

TEST_F(PackagedFile, AFileSwappedInAfterTheCheckNeverRuns) {
    const fs::path resources = env.root() / "resources";
    const fs::path core_file = copy_of_core(resources / "bin");
    env.set("ZILVO_RESOURCE_DIR", resources.string());
    // `core` has to outlive the swap: what was checked is the file it opened, not whatever the
    // path leads to later.
    auto core = resolve_binary();
    ASSERT_TRUE(core) << core.error().display();

    // Replaced by rename, as an attacker with write access to the folder would do.
    const fs::path impostor = resources / "impostor";
    fake_core_harness::write_file(impostor, "#!/bin/sh\necho impostor\n");
    // The impostor is made executable, so nothing but the way the core is started keeps it from
    // running.
    fs::permissions(impostor, fs::perms::owner_all);
    // A rename gives the name to another file and leaves the opened one whole. Writing over the
    // file in place would have changed the very bytes that were checked.
    fs::rename(impostor, core_file);

    process::Options options;
    // `apply_to` ties the launch to the checked file. The path passed below already names the
    // impostor, so without this step that is what would start.
    core->apply_to(options);
    auto run = process::run_and_capture({core->path().string(), "version"}, options, 30s);
    ASSERT_TRUE(run) << run.error().display();
    EXPECT_TRUE(run->stdout_text.starts_with("Xray 26.7.11")) << run->stdout_text;
    // A fresh lookup sees the impostor and refuses it.
    auto again = resolve_binary();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(),
              "xray process error: packaged component integrity check failed: xray");
}

// Waits until `files` were last changed over a second ago: a file changed more recently is never
// taken as known.
void let_settle(const std::vector<fs::path>& files) {
    for (const auto& file : files) {
        // The wait counts from the status change time, which a fresh copy or a rename moves even
        // when the modification time is old. A failed assertion in here leaves only this helper,
        // not the test that called it.
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        const auto changed =
            std::chrono::system_clock::time_point(std::chrono::seconds(info.st_ctim.tv_sec) +
                                                  std::chrono::nanoseconds(info.st_ctim.tv_nsec));
        // The extra 100 ms puts the age clearly past one second. For a file that is already old
        // enough this returns at once.
        std::this_thread::sleep_until(changed + 1100ms);
    }
}

TEST_F(PackagedFile, AGoodFileIsHashedAgainOnlyWhenAnotherFileOrAChangedOneStandsThere) {
    const fs::path resources = env.root() / "resources";
    const fs::path core_file = copy_of_core(resources / "bin");
    const fs::path spare = copy_of_core(resources / "spare");
    env.set("ZILVO_RESOURCE_DIR", resources.string());
    // Without the wait the new copy would be too recent to be remembered, and the second lookup
    // below would hash it again.
    let_settle({core_file, spare});

    // The count belongs to the whole program and other tests add to it, so only the difference
    // from this value means anything.
    const std::uint64_t before = packaged_files_hashed();
    ASSERT_TRUE(resolve_binary());
    EXPECT_EQ(packaged_files_hashed(), before + 1);
    auto again = resolve_binary();
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(packaged_files_hashed(), before + 1) << "the same unchanged file is read once";
    // A core accepted without a new hash must still be able to start, so it is run as well as
    // counted.
    process::Options options;
    again->apply_to(options);
    auto run = process::run_and_capture({again->path().string(), "version"}, options, 30s);
    ASSERT_TRUE(run) << run.error().display();
    EXPECT_TRUE(run->stdout_text.starts_with("Xray 26.7.11")) << run->stdout_text;

    // One byte changed in place, size and modification time put back as they were.
    struct stat info {};
    ASSERT_EQ(::stat(core_file.c_str(), &info), 0);
    {
        std::fstream file(core_file, std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(4096);
        const char byte = static_cast<char>(file.get());
        file.seekp(4096);
        file.put(static_cast<char>(byte ^ 1));
    }
    // Access time comes first and modification time second, as `utimensat` expects. The status
    // change time can't be set this way; the system moves it on with every such call, which leaves
    // a trace of the edit.
    const timespec times[2] = {info.st_atim, info.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, core_file.c_str(), times, 0), 0);
    auto changed = resolve_binary();
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().display(),
              "xray process error: packaged component integrity check failed: xray");
    // The refused file was read in full too, so the count rises by one although the lookup failed.
    EXPECT_EQ(packaged_files_hashed(), before + 2);

    // The same bytes in another file put in its place.
    fs::rename(spare, core_file);
    // The content is good again, but it is a different file under the same name, so what was known
    // about the old one doesn't apply and it is hashed a third time.
    ASSERT_TRUE(resolve_binary());
    EXPECT_EQ(packaged_files_hashed(), before + 3);
}

}  // namespace
}  // namespace zilvo::xray_process
