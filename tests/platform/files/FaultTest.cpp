// Files over a file system that fails one chosen operation: each step of an atomic write, reads,
// folder creation and removal, and the counting of the test double itself.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files/Files.h"
#include "support/FaultyFileSystem.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using host::Files;
using testing_support::FaultyFileSystem;
using testing_support::TempDir;
using testing_support::TemporariesUnder;
using Op = FaultyFileSystem::Op;

namespace {

// Fails each step of an atomic write in turn. The new bytes go to a temporary and reach the target
// only by the rename, so a failure at any step must leave the old content readable.
TEST(FilesFault, AFailedStepOfAnAtomicWriteKeepsTheOldFileAndNoTemporary) {
    const Op steps[] = {Op::Create, Op::Write, Op::Sync, Op::Close, Op::Rename};
    for (Op step : steps) {
        SCOPED_TRACE(FaultyFileSystem::Name(step));
        TempDir dir;
        const std::string target = dir.write("d/file", "old bytes");
        // Installed after the setup write, so the counts begin with the write under test. Declared
        // after dir, it is also taken out before the folder goes.
        FaultyFileSystem::Installed faulty;
        faulty->failNth(step, 1);
        EXPECT_FALSE(Files::Get().writeText(target, "new bytes that are longer"));
        EXPECT_EQ(faulty->failures(), 1);
        EXPECT_EQ(dir.read("d/file"), "old bytes");
        EXPECT_EQ(TemporariesUnder(dir.path()), std::vector<std::string>{});
        // Only that one operation fails; the next write goes through.
        EXPECT_TRUE(Files::Get().writeText(target, "new"));
        EXPECT_EQ(dir.read("d/file"), "new");
        // A failed operation counts too: one for the failed write and one for the write that went
        // through.
        EXPECT_EQ(faulty->count(step), 2) << faulty->summary();
    }
}

TEST(FilesFault, EachKindIsCountedOnItsOwnAndTogether) {
    TempDir dir;
    FaultyFileSystem::Installed faulty;
    Files& files = Files::Get();
    // Creating two levels in one call counts as one operation.
    ASSERT_TRUE(files.createDirectory(dir.path() + "a/b"));
    ASSERT_TRUE(files.writeText(dir.path() + "a/b/one", "1"));
    ASSERT_TRUE(files.writeText(dir.path() + "a/two", "2"));
    EXPECT_EQ(files.readText(dir.path() + "a/b/one"), "1");
    EXPECT_EQ(files.readText(dir.path() + "a/missing"), "");  // no file: nothing read
    EXPECT_TRUE(files.removeFile(dir.path() + "a/two"));
    EXPECT_TRUE(files.removeDirectory(dir.path() + "a"));
    EXPECT_TRUE(files.isDirectory(dir.path()));  // queries are not counted
    // Of the two reads above, only the one that found its file is counted.
    EXPECT_EQ(faulty->count(Op::Read), 1);
    EXPECT_EQ(faulty->count(Op::CreateDirectory), 1);
    for (Op op : {Op::Create, Op::Write, Op::Sync, Op::Close, Op::Rename})
        EXPECT_EQ(faulty->count(op), 2) << FaultyFileSystem::Name(op);
    EXPECT_EQ(faulty->count(Op::RemoveFile), 1);
    EXPECT_EQ(faulty->count(Op::RemoveTree), 1);
    // One folder creation, five steps for each of two writes, one file removal and one tree
    // removal: 1 + 10 + 1 + 1. Reads are not mutations.
    EXPECT_EQ(faulty->mutations(), 13);
    EXPECT_EQ(faulty->failures(), 0);
}

TEST(FilesFault, FailuresOfReadsFoldersAndRemovalsLeaveTheDiskAsItWas) {
    struct Case {
        const char* what;
        Op op;
    } cases[] = {{"read", Op::Read},
                 {"create directory", Op::CreateDirectory},
                 {"remove file", Op::RemoveFile},
                 {"remove tree", Op::RemoveTree}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        dir.write("tree/file", "kept");
        FaultyFileSystem::Installed faulty;
        faulty->failNth(c.op, 1);
        Files& files = Files::Get();
        switch (c.op) {
            case Op::Read:
                // A failed read looks the same to the caller as a missing file; the second call
                // shows that the content was there all along.
                EXPECT_EQ(files.readText(dir.path() + "tree/file"), "");
                EXPECT_EQ(files.readText(dir.path() + "tree/file"), "kept");
                break;
            case Op::CreateDirectory:
                EXPECT_FALSE(files.createDirectory(dir.path() + "new/deep"));
                // Not even the outer of the two folders may be left behind.
                EXPECT_FALSE(fs::exists(dir.path() + "new"));
                break;
            case Op::RemoveFile:
                EXPECT_FALSE(files.removeFile(dir.path() + "tree/file"));
                EXPECT_EQ(dir.read("tree/file"), "kept");
                break;
            // Stands for Op::RemoveTree, the one operation in the table without a label of its
            // own.
            default:
                EXPECT_FALSE(files.removeDirectory(dir.path() + "tree"));
                EXPECT_EQ(dir.read("tree/file"), "kept");
                break;
        }
        // Makes sure that the chosen fault really struck, and that the call did not fail for some
        // other reason.
        EXPECT_EQ(faulty->failures(), 1);
    }
}

TEST(FilesFault, CountingAllMutationsTogetherAndStickyFaults) {
    TempDir dir;
    Files& files = Files::Get();
    {
        // The third mutation of a write is its sync.
        FaultyFileSystem::Installed faulty;
        // The count runs over all kinds together: create is 1, write is 2 and sync is 3.
        faulty->failNthMutation(3);
        EXPECT_FALSE(files.writeText(dir.path() + "f", "x"));
        EXPECT_EQ(faulty->count(Op::Sync), 1);
        // The write stops at the failed sync, so unsynced bytes are never renamed over the target.
        EXPECT_EQ(faulty->count(Op::Rename), 0);
        EXPECT_EQ(faulty->failures(), 1);
    }
    {
        // A full disk: from the second write on, every write fails.
        FaultyFileSystem::Installed faulty;
        // The last argument makes the fault stick, so writes 2 and 3 both fail until it is
        // cleared.
        faulty->failNth(Op::Write, 2, true);
        EXPECT_TRUE(files.writeText(dir.path() + "f", "1"));
        EXPECT_FALSE(files.writeText(dir.path() + "f", "2"));
        EXPECT_FALSE(files.writeText(dir.path() + "f", "3"));
        faulty->clearFault();
        EXPECT_TRUE(files.writeText(dir.path() + "f", "4"));
        // Clearing the fault does not reset the number of failures.
        EXPECT_EQ(faulty->failures(), 2);
    }
    // Read once both doubles are gone: the last successful write stands, and the three failed ones
    // left no temporaries.
    EXPECT_EQ(dir.read("f"), "4");
    EXPECT_EQ(TemporariesUnder(dir.path()), std::vector<std::string>{});
}

}  // namespace
