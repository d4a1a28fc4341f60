// The staged script install: a package that fails to unpack leaves the previous scripts and kept
// package as they were, and a kill at any file operation of an upgrade leaves, after the next
// start's tidy, either the old scripts or the new ones, never a mix, and no staging folder. A kill
// is the file system refusing every operation from the Nth on (nothing can clean up after it),
// followed by a fresh start on the real disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/files/Files.h"
#include "support/BootConfig.h"
#include "support/FaultyFileSystem.h"
#include "support/ScriptFilesFixture.h"
#include "support/ScriptUpdateFixture.h"
#include "support/ZipBuilder.h"
#include "update/ExLuaSource.h"

namespace fs = std::filesystem;

namespace {

using testing_support::Contents;
using testing_support::FaultyFileSystem;
using testing_support::ReadContents;
using testing_support::ZipBuilder;

// The previous script folders still waiting for their removal, by name.
std::vector<std::string> OldFolders(const std::string& dir) {
    std::vector<std::string> found;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(".lua.old-", 0) == 0)
            found.push_back(name);
    }
    return found;
}

// Counts into `*operations` the mutating file operations of one run of `update`; false when the
// run failed.
bool CountMutations(const std::function<bool()>& update, int* operations) {
    FaultyFileSystem::Installed counted;
    const bool ok = update();
    *operations = counted->mutations();
    return ok;
}

// Runs `update` with its Nth mutating operation failed: with `kill`, that one and every one after
// it, as a process killed there leaves the disk.
void UpdateFailingAt(int n, bool kill, const std::function<bool()>& update) {
    FaultyFileSystem::Installed faulty;
    faulty->failNthMutation(n, kill);
    update();
}

std::string FaultTrace(int n, bool kill, int operations) {
    return (kill ? "killed at mutation #" : "failed mutation #") + std::to_string(n) + " of " +
           std::to_string(operations);
}

class StagedInstall : public testing_support::ScriptUpdateFixture {
  protected:
    void SetUp() override {
        ScriptUpdateFixture::SetUp();
        old_ =
            ZipBuilder().folder("ex/").add("ex/main.lua", "print('old')").add("ex/gone.lua", "old").build();
        new_ = ZipBuilder()
                   .folder("ex/")
                   .add("ex/main.lua", "print('new')")
                   .folder("ex/ui/")
                   .add("ex/ui/menu.lua", "return {1}")
                   .add("readme.txt", std::string(5000, 'r'))
                   .build();
        oldTree_ = {{"ex/", ""}, {"ex/main.lua", "print('old')"}, {"ex/gone.lua", "old"}};
        newTree_ = {{"ex/", ""},
                    {"ex/main.lua", "print('new')"},
                    {"ex/ui/", ""},
                    {"ex/ui/menu.lua", "return {1}"},
                    {"readme.txt", std::string(5000, 'r')}};
    }
    void installOld() {
        fs::remove_all(scripts());
        fs::remove_all(writable_.path() + ".lua.stage");
        fs::remove(writable_.path() + ".lua.zip");
        publish(old_);
        ASSERT_TRUE(update());
        ASSERT_EQ(ReadContents(scripts()), oldTree_);
        publish(new_);
    }

    std::string old_, new_;
    Contents oldTree_, newTree_;
};

TEST_F(StagedInstall, ABadPackageLeavesTheOldScriptsAndPackage) {
    // A stored entry whose bytes no longer match its CRC, first or after good entries.
    auto damage = [](std::string zip) {
        zip[zip.find("0123456789") + 4] ^= 0x40;
        return zip;
    };
    const std::string damaged =
        damage(ZipBuilder().folder("ex/").add("ex/main.lua", "0123456789abcdefghij", false).build());
    const std::string damagedLate = damage(ZipBuilder()
                                               .folder("ex/")
                                               .add("ex/a.lua", "a")
                                               .add("ex/main.lua", "0123456789abcdefghij", false)
                                               .build());
    const struct {
        const char* what;
        std::string zip;
    } cases[] = {
        {"no folder entries", ZipBuilder().add("ex/main.lua", "m").add("ex/ui/menu.lua", "u").build()},
        {"damaged first entry", damaged},
        {"damaged entry after good ones", damagedLate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        installOld();
        publish(c.zip);
        EXPECT_FALSE(update()) << "unpacked";
        EXPECT_EQ(ReadContents(scripts()), oldTree_);
        EXPECT_EQ(writable_.read(".lua.zip"), old_);
        EXPECT_FALSE(fs::exists(writable_.path() + ".lua.stage"));
        // The next start still runs the old scripts from their kept package.
        publish(old_);
        ASSERT_TRUE(testing_support::ConfigureFromInit());
        EXPECT_TRUE(update());
        EXPECT_EQ(ReadContents(scripts()), oldTree_);
    }
}

TEST_F(StagedInstall, AKillAtAnyOperationLeavesOldOrNewScripts) {
    installOld();
    int operations = 0;
    ASSERT_TRUE(CountMutations([this] { return update(); }, &operations));
    ASSERT_EQ(ReadContents(scripts()), newTree_);
    ASSERT_GT(operations, 5);

    int sawOld = 0, sawNew = 0;
    for (int n = 1; n <= operations + 1; ++n) {
        for (bool kill : {true, false}) {
            SCOPED_TRACE(FaultTrace(n, kill, operations));
            installOld();
            UpdateFailingAt(n, kill, [this] { return update(); });
            if (!kill) {
                const Contents now = ReadContents(scripts());
                EXPECT_TRUE(now == oldTree_ || now == newTree_) << "a mix after a failed operation";
            }
            // The next start.
            ASSERT_TRUE(testing_support::ConfigureFromInit());
            const Contents after = ReadContents(scripts());
            const bool isOld = after == oldTree_, isNew = after == newTree_;
            EXPECT_TRUE(isOld || isNew) << "a mix after the next start's tidy";
            sawOld += isOld;
            sawNew += isNew;
            EXPECT_FALSE(fs::exists(writable_.path() + ".lua.stage"));
            host::Files::Get().waitForRemovals();
            EXPECT_EQ(OldFolders(writable_.path()), std::vector<std::string>{})
                << "the previous scripts were not removed";
            // The kept package always matches one of the two, so the start that follows settles.
            const std::string kept = writable_.read(".lua.zip");
            EXPECT_TRUE(kept == old_ || kept == new_ || !fs::exists(writable_.path() + ".lua.zip"));
            EXPECT_TRUE(update());
            EXPECT_EQ(ReadContents(scripts()), newTree_);
            EXPECT_EQ(writable_.read(".lua.zip"), new_);
        }
    }
    EXPECT_GT(sawOld, 0);
    EXPECT_GT(sawNew, 0);
}

// The previous scripts leave under a name of their own and are removed off the main thread; a
// start finds what a process ended in the middle of such a removal left and removes it, and
// nothing else of a similar name.
TEST_F(StagedInstall, ThePreviousScriptsAreRemovedLaterAndLeftoversAtTheNextStart) {
    installOld();
    ASSERT_TRUE(update());
    // Unchanged starts, one right after the other, each with a removal behind it.
    ASSERT_TRUE(update());
    ASSERT_TRUE(update());
    host::Files::Get().waitForRemovals();
    EXPECT_EQ(ReadContents(scripts()), newTree_);
    EXPECT_EQ(OldFolders(writable_.path()), std::vector<std::string>{});

    writable_.write(".lua.old-123/ex/a.lua", "half removed");
    writable_.write(".lua.old-77/ex/b/c.lua", "half removed");
    writable_.write(".lua.old-file", "a file, not a removal");
    writable_.write(".lua.older/x.lua", "not ours");
    ASSERT_TRUE(testing_support::ConfigureFromInit());
    host::Files::Get().waitForRemovals();
    EXPECT_EQ(OldFolders(writable_.path()), std::vector<std::string>{".lua.old-file"});
    EXPECT_EQ(writable_.read(".lua.older/x.lua"), "not ours");
    EXPECT_EQ(ReadContents(scripts()), newTree_);
}

// The same for an update by the file ("lua_files"), with the last good tree kept aside.
using StagedInstallByFile = testing_support::ScriptFilesFixture;
using testing_support::FilesIn;
using testing_support::Tree;

// A kill is the file system refusing every operation from the Nth on, followed by a fresh start
// on the real disk: the tree is the old one or the new one, never a mix, and the next update
// settles on the new one.
TEST_F(StagedInstallByFile, AKillAtAnyOperationLeavesTheOldOrTheNewTree) {
    init(true, true, false);
    const auto installOne = [this]() -> std::string {
        fs::remove_all(scripts());
        fs::remove_all(writable_.path() + ".lua.stage");
        fs::remove_all(writable_.path() + ".lua.store");
        fs::remove_all(writable_.path() + ".lua.good");
        fs::remove(writable_.path() + ".lua.state");
        publishTree(one_);
        EXPECT_TRUE(update());
        ExLuaSource::Get()->markReady();
        return publishTree(two_).manifestSha;
    };
    const std::string second = installOne();
    int operations = 0;
    ASSERT_TRUE(CountMutations([this] { return update(); }, &operations));
    ASSERT_TRUE(FilesIn(scripts()) == two_);
    ASSERT_GT(operations, 5);
    int sawOld = 0, sawNew = 0;
    for (int n = 1; n <= operations + 1; ++n) {
        for (bool kill : {true, false}) {
            SCOPED_TRACE(FaultTrace(n, kill, operations));
            installOne();
            UpdateFailingAt(n, kill, [this] { return update(); });
            ExLuaSource::TidyInterruptedInstall(scripts());
            const Tree after = FilesIn(scripts());
            const bool isOld = after == one_, isNew = after == two_;
            EXPECT_TRUE(isOld || isNew) << "a mix";
            sawOld += isOld;
            sawNew += isNew;
            EXPECT_FALSE(fs::exists(writable_.path() + ".lua.stage"));
            ASSERT_TRUE(testing_support::ConfigureFromInit());
            host::Files::Get().waitForRemovals();
            EXPECT_TRUE(update());
            // A new tree that was in place but never reported ready is rolled back at the next
            // start, and the good one stays while the descriptor names the refused one.
            const bool rolledBack = ExLuaSource::Get()->lastRollback().first == second;
            EXPECT_TRUE(FilesIn(scripts()) == (rolledBack ? one_ : two_));
        }
    }
    EXPECT_GT(sawOld, 0);
    EXPECT_GT(sawNew, 0);
}

}  // namespace
