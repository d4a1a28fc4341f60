// The durability choice of an atomic write, the file system barrier, the batch flush of files, the free-space
// query and the removal of temporaries that a killed process left, on the real disk and over the double.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/files/FileSystem.h"
#include "platform/files/Files.h"
#include "simulator/core/FrameStepper.h"
#include "support/FaultyFileSystem.h"
#include "support/TestSupport.h"
#include "support/hooks/TestHooks.h"

namespace fs = std::filesystem;
using host::Files;
using testing_support::FaultyFileSystem;
using testing_support::LeaveTemporary;
using testing_support::TempDir;
using testing_support::TemporariesUnder;
using Op = FaultyFileSystem::Op;
using Durability = Files::Durability;

namespace {

std::vector<Op> Ops(const std::vector<FaultyFileSystem::Entry>& journal) {
    std::vector<Op> ops;
    ops.reserve(journal.size());
    for (const FaultyFileSystem::Entry& e : journal)
        ops.push_back(e.op);
    return ops;
}

// A write left to the barrier has every step of a synced one but the flush, and is as atomic.
TEST(FilesDurability, AWriteLeftToTheBarrierSkipsOnlyTheFlush) {
    struct Case {
        const char* what;
        Durability durability;
        std::vector<Op> steps;
    } cases[] = {
        {"synced", Durability::kSynced, {Op::Create, Op::Write, Op::Sync, Op::Close, Op::Rename}},
        {"at the barrier", Durability::kAtBarrier, {Op::Create, Op::Write, Op::Close, Op::Rename}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        dir.write("file", "old");
        {
            FaultyFileSystem::Installed faulty;
            EXPECT_TRUE(Files::Get().writeText(dir.path() + "file", "new", c.durability));
            EXPECT_EQ(Ops(faulty->journal()), c.steps);
            // A failed rename keeps the old file whole and leaves no temporary.
            faulty->failNth(Op::Rename, 2);
            EXPECT_FALSE(Files::Get().writeText(dir.path() + "file", "newer", c.durability));
        }
        EXPECT_EQ(dir.read("file"), "new");
        EXPECT_EQ(TemporariesUnder(dir.path()), std::vector<std::string>{});
    }
}

// The batch flush: every file once, across its worker threads, then each folder once; the first
// file in list order that cannot be flushed names the failure, and no folder is flushed after it.
TEST(FilesDurability, TheBatchFlushReachesEveryFileThenEachFolder) {
    TempDir dir;
    std::vector<std::string> paths;
    for (int i = 0; i < 100; ++i)
        paths.push_back(dir.write((i % 2 ? "a/" : "b/") + std::to_string(i), "x"));
    {
        FaultyFileSystem::Installed faulty;
        std::string why;
        EXPECT_TRUE(Files::Get().syncFiles(paths, &why)) << why;
        EXPECT_TRUE(Files::Get().syncFiles({}, &why));
        std::vector<std::string> files, folders;
        for (const FaultyFileSystem::Entry& e : faulty->journal())
            (e.op == Op::SyncFile ? files : folders).push_back(e.path);
        std::sort(files.begin(), files.end());
        std::vector<std::string> expected = paths;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(files, expected);
        EXPECT_EQ(folders, (std::vector<std::string>{dir.path() + "a/", dir.path() + "b/"}));
        EXPECT_EQ(faulty->count(Op::SyncFile), 100);
    }
    std::vector<std::string> withMissing = paths;
    withMissing.insert(withMissing.begin() + 70, dir.path() + "missing");
    withMissing.push_back(dir.path() + "also missing");
    std::string why;
    EXPECT_FALSE(Files::Get().syncFiles(withMissing, &why));
    EXPECT_EQ(why, dir.path() + "missing: No such file or directory");
    EXPECT_FALSE(Files::Get().syncFiles({dir.path() + "missing"}, nullptr));

    FaultyFileSystem::Installed faulty;
    faulty->failNth(Op::SyncDirectory, 1);
    EXPECT_FALSE(Files::Get().syncFiles(paths, &why));
    EXPECT_EQ(why, dir.path() + "a/: Input/output error");
    EXPECT_EQ(faulty->count(Op::SyncDirectory), 1);
}

// The batch flush off the calling thread: its result comes on the main thread in the next frame
// the virtual-time driver runs, the one that fails names its file as the blocking call does, and
// the file system it began on is not swapped under it.
TEST(FilesDurability, TheFlushLaterGivesItsResultToTheMainThreadInTheNextFrame) {
    TempDir dir;
    const std::vector<std::string> paths = {dir.write("a/1", "x"), dir.write("b/2", "y")};
    struct Result {
        bool ok = false;
        std::string why;
        std::thread::id thread;
        int runs = 0;
    };
    auto later = [](std::vector<std::string> files, Result* result) {
        Files::Get().syncFilesLater(std::move(files), [result](bool ok, const std::string& why) {
            *result = {ok, why, std::this_thread::get_id(), result->runs + 1};
        });
    };
    Result good, bad;
    {
        FaultyFileSystem::Installed faulty;
        later(paths, &good);
        later({paths[0], dir.path() + "missing"}, &bad);
    }
    // Swapping the file system back waited for both.
    EXPECT_EQ(Files::Get().syncing(), 0u);
    EXPECT_EQ(good.runs + bad.runs, 0) << "the results wait for a frame";
    host::StepFrames(1);
    EXPECT_EQ(good.runs, 1);
    EXPECT_TRUE(good.ok) << good.why;
    EXPECT_EQ(good.why, "");
    EXPECT_EQ(good.thread, std::this_thread::get_id());
    EXPECT_EQ(bad.runs, 1);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.why, dir.path() + "missing: No such file or directory");
    host::StepFrames(1);
    EXPECT_EQ(good.runs + bad.runs, 2) << "each result runs once";
}

TEST(FilesDurability, FreeSpaceIsTheDisksUnlessTheDoubleFakesIt) {
    TempDir dir;
    uint64_t real = 0;
    ASSERT_TRUE(Files::Get().freeSpace(dir.path(), &real));
    EXPECT_GT(real, 0u);
    uint64_t untouched = 7;
    EXPECT_FALSE(Files::Get().freeSpace(dir.path() + "missing/", &untouched));
    EXPECT_EQ(untouched, 7u);

    FaultyFileSystem::Installed faulty;
    faulty->setFreeSpace(1234);
    uint64_t faked = 0;
    ASSERT_TRUE(Files::Get().freeSpace(dir.path(), &faked));
    EXPECT_EQ(faked, 1234u);
    faulty->realFreeSpace();
    ASSERT_TRUE(Files::Get().freeSpace(dir.path(), &faked));
    EXPECT_NE(faked, 1234u);
    EXPECT_EQ(faulty->mutations(), 0) << "a query is neither counted nor failed";
}

TEST(FilesDurability, OnlyTheNamesOfAtomicWriteTemporariesCount) {
    struct Case {
        const char* name;
        bool temporary;
    } cases[] = {
        {"a.png.tmp-abc12345", true},
        {"version.tmp-00000000", true},
        {".lua.zip.tmp-zzzzzzzz", true},
        {"a.png", false},
        {"a.png.tmp-abc1234", false},    // one letter short
        {"a.png.tmp-abc123456", false},  // one letter long
        {"a.png.tmp-ABC12345", false},   // not a letter createTemporary uses
        {"a.png.tmp-abc1234.", false},
        {".tmp-abc12345", false},  // no target
        {"a.png.part", false},     // a partial download has a name of its own
        {"a.png.tmp-abc12345.part", false},
        {"sub.tmp-abc12345/", false},  // a folder, as listDirectory names it
    };
    for (const Case& c : cases)
        EXPECT_EQ(host::FileSystem::IsTemporaryName(c.name), c.temporary) << c.name;

    // And every name the real file system makes is one.
    TempDir dir;
    for (int i = 0; i < 20; ++i) {
        std::string temp = LeaveTemporary(dir.path() + "target", "x");
        ASSERT_FALSE(temp.empty());
        EXPECT_TRUE(host::FileSystem::IsTemporaryName(fs::path(temp).filename().string())) << temp;
    }
}

TEST(FilesDurability, StaleTemporariesGoAndEverythingElseStays) {
    TempDir dir;
    dir.write("a.png", "kept");
    dir.write("a.png.part", "a partial download");
    dir.write("sub/b.png", "kept too");
    fs::create_directories(dir.path() + "folder.tmp-abc12345");
    const std::string top = LeaveTemporary(dir.path() + "a.png", "half");
    const std::string below = LeaveTemporary(dir.path() + "sub/b.png", "half");
    const std::string deeper = LeaveTemporary(dir.path() + "sub/deep/c.png", "");
    ASSERT_FALSE(top.empty());
    ASSERT_FALSE(below.empty());
    ASSERT_TRUE(deeper.empty()) << "its folder does not exist";
    fs::create_directories(dir.path() + "sub/deep");
    ASSERT_FALSE(LeaveTemporary(dir.path() + "sub/deep/c.png", "half").empty());

    EXPECT_EQ(Files::Get().removeStaleTemporaries(dir.path()), 1u) << "the folder alone";
    EXPECT_FALSE(fs::exists(top));
    // The folder of a temporary-like name counts here too.
    EXPECT_EQ(TemporariesUnder(dir.path()).size(), 3u);
    EXPECT_EQ(Files::Get().removeStaleTemporaries(dir.path().substr(0, dir.path().size() - 1), true), 2u);
    EXPECT_EQ(TemporariesUnder(dir.path()), std::vector<std::string>{"folder.tmp-abc12345"});
    EXPECT_EQ(dir.read("a.png"), "kept");
    EXPECT_EQ(dir.read("a.png.part"), "a partial download");
    EXPECT_EQ(dir.read("sub/b.png"), "kept too");
    EXPECT_TRUE(fs::is_directory(dir.path() + "folder.tmp-abc12345"));

    EXPECT_EQ(Files::Get().removeStaleTemporaries(dir.path() + "missing/", true), 0u);
    EXPECT_EQ(Files::Get().removeStaleTemporaries("", true), 0u);
}

// A clean-up that runs while a write in this process is between its create and its rename must
// leave that write's temporary alone, or the rename would fail.
class CleaningFileSystem : public FaultyFileSystem {
  public:
    explicit CleaningFileSystem(std::string dir) : dir_(std::move(dir)) {}
    bool writeAll(int fd, const void* data, size_t size) override {
        removed_ += Files::Get().removeStaleTemporaries(dir_);
        return FaultyFileSystem::writeAll(fd, data, size);
    }
    size_t removed_ = 0;

  private:
    std::string dir_;
};

TEST(FilesDurability, TheTemporaryOfAWriteInFlightIsNotStale) {
    TempDir dir;
    const std::string stale = LeaveTemporary(dir.path() + "old", "half");
    CleaningFileSystem cleaning(dir.path());
    host::TestHooks::UseFileSystem(&cleaning);
    const bool written = Files::Get().writeText(dir.path() + "file", "whole", Durability::kAtBarrier);
    host::TestHooks::UseFileSystem(nullptr);
    EXPECT_TRUE(written) << Files::Get().lastWriteError();
    EXPECT_EQ(dir.read("file"), "whole");
    EXPECT_EQ(cleaning.removed_, 1u);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_EQ(TemporariesUnder(dir.path()), std::vector<std::string>{});
}

}  // namespace
