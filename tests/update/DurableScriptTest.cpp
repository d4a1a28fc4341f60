// What the script update makes durable and when, against a real content server on loopback: the
// script folder never flushed and written without temporaries, the kept package flushed before it is renamed
// into place, the free-space rule for the package, and a temporary of a killed keep removed at the next
// check.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "simulator/log/LogCapture.h"
#include "support/FaultyFileSystem.h"
#include "support/ScriptUpdateFixture.h"
#include "support/TestSupport.h"
#include "support/ZipBuilder.h"
#include "update/FreeSpace.h"

namespace fs = std::filesystem;

namespace {

using testing_support::FaultyFileSystem;
using testing_support::LeaveTemporary;
using testing_support::TemporariesUnder;
using testing_support::ZipBuilder;
using Op = FaultyFileSystem::Op;

// The server keeps its connections open here, as a content server would between requests.
class DurableScript : public testing_support::ScriptUpdateFixture {
  protected:
    DurableScript() : ScriptUpdateFixture(true) {}
    void SetUp() override {
        ScriptUpdateFixture::SetUp();
        old_ = ZipBuilder().folder("ex/").add("ex/main.lua", "print('old')").build();
        new_ = ZipBuilder().folder("ex/").add("ex/main.lua", "print('new')").add("ex/b.lua", "b").build();
    }

    std::string old_, new_;
};

bool IsFlush(Op op) {
    return op == Op::Sync || op == Op::SyncFile || op == Op::SyncDirectory;
}

// Of a new package only the package itself is flushed, before its rename into place, and then the
// folder that keeps it; no script and never the whole file system. A start that changes nothing
// flushes nothing.
TEST_F(DurableScript, OnlyTheKeptPackageIsFlushedAndAnUnchangedStartFlushesNothing) {
    publish(old_);
    ASSERT_TRUE(update());
    publish(new_);
    std::vector<FaultyFileSystem::Entry> journal;
    {
        FaultyFileSystem::Installed faulty;
        ASSERT_TRUE(update());
        journal = faulty->journal();
    }
    EXPECT_EQ(writable_.read(".lua/ex/main.lua"), "print('new')");
    EXPECT_EQ(writable_.read(".lua.zip"), new_);

    // The scripts are unpacked into the staging folder and swapped in; the package waits there too.
    const std::string stage = writable_.path() + ".lua.stage/";
    const std::string stagedScripts = stage + "scripts/";
    const std::string staged = stage + "package.zip";
    size_t packageSynced = journal.size(), renamed = journal.size(), folderSynced = journal.size();
    size_t scriptWrites = 0;
    for (size_t i = 0; i < journal.size(); ++i) {
        const FaultyFileSystem::Entry& e = journal[i];
        EXPECT_NE(e.op, Op::SyncFile) << "a file was flushed apart from its write: " << e.path;
        if (e.op == Op::Sync) {
            EXPECT_EQ(e.path, staged) << "a script was flushed";
            packageSynced = i;
        }
        if (e.op == Op::Rename && e.path == kept())
            renamed = i;
        if (e.op == Op::SyncDirectory) {
            EXPECT_EQ(e.path, writable_.path()) << "only the folder of the kept package";
            folderSynced = i;
        }
        // Written in place in the staging folder: made under their own names, never renamed.
        const bool staged = e.path.compare(0, stagedScripts.size(), stagedScripts) == 0;
        if (e.op == Op::Create && staged)
            ++scriptWrites;
        EXPECT_FALSE(e.op == Op::Rename && staged) << "a script went through a temporary: " << e.path;
    }
    EXPECT_EQ(scriptWrites, 2u);
    ASSERT_LT(renamed, journal.size()) << "the package was never kept";
    EXPECT_LT(packageSynced, renamed);
    EXPECT_LT(renamed, folderSynced);
    EXPECT_LT(folderSynced, journal.size());

    // The same package again: unpacked from the kept one, and nothing flushed.
    {
        FaultyFileSystem::Installed faulty;
        ASSERT_TRUE(update());
        for (const FaultyFileSystem::Entry& e : faulty->journal())
            EXPECT_FALSE(IsFlush(e.op)) << FaultyFileSystem::Name(e.op) << " " << e.path;
    }
    EXPECT_EQ(writable_.read(".lua/ex/main.lua"), "print('new')");

    // A package that cannot be flushed is never kept, though its scripts run; the next start
    // downloads it again and keeps it.
    publish(old_);
    ASSERT_TRUE(update());
    publish(new_);
    {
        FaultyFileSystem::Installed faulty;
        faulty->failNth(Op::Sync, 1);
        EXPECT_TRUE(update());
        EXPECT_EQ(faulty->failures(), 1);
    }
    EXPECT_EQ(writable_.read(".lua/ex/main.lua"), "print('new')");
    EXPECT_EQ(writable_.read(".lua.zip"), old_);
    EXPECT_TRUE(update());
    EXPECT_EQ(writable_.read(".lua.zip"), new_);
}

// A package that would not fit with the reserve is not written at all: the step fails, and the
// kept package and the installed scripts stay the old ones.
TEST_F(DurableScript, APackageThatWouldNotFitFailsTheStepAndTouchesNothingInstalled) {
    const uint64_t needed = new_.size() + free_space::kReserveBytes;
    struct Case {
        uint64_t free;
        bool fits;
    } cases[] = {{0, false}, {needed - 1, false}, {needed, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.free);
        fs::remove_all(scripts());
        fs::remove(kept());
        publish(old_);
        ASSERT_TRUE(update());
        publish(new_);
        host::LogCapture capture;
        bool ok;
        {
            FaultyFileSystem::Installed faulty;
            faulty->setFreeSpace(c.free);
            ok = update();
        }
        const std::string why = "not enough free space for " + kept() + ": " + std::to_string(c.free) +
                                " bytes free, " + std::to_string(needed) + " needed";
        EXPECT_EQ(ok, c.fits);
        EXPECT_EQ(capture.count(why), c.fits ? 0u : 1u) << testing::PrintToString(capture.texts());
        const std::string& zip = c.fits ? new_ : old_;
        EXPECT_EQ(writable_.read(".lua.zip"), zip);
        EXPECT_EQ(writable_.read(".lua/ex/main.lua"), c.fits ? "print('new')" : "print('old')");
        EXPECT_EQ(fs::exists(scripts() + "ex/b.lua"), c.fits);
        EXPECT_EQ(TemporariesUnder(writable_.path()), std::vector<std::string>{});
    }
    // With room again the next start installs it.
    fs::remove_all(scripts());
    publish(old_);
    ASSERT_TRUE(update());
    publish(new_);
    {
        FaultyFileSystem::Installed faulty;
        faulty->setFreeSpace(0);
        ASSERT_FALSE(update());
    }
    EXPECT_TRUE(update());
    EXPECT_EQ(writable_.read(".lua.zip"), new_);
}

// A start killed while keeping the package left its temporary beside the kept one; the next
// check of the kept package removes it, whether or not a download follows.
TEST_F(DurableScript, TheTemporaryOfAKilledKeepGoesAtTheNextCheck) {
    struct Case {
        const char* what;
        bool changed;
    } cases[] = {{"the same package", false}, {"a new package", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(kept());
        publish(old_);
        ASSERT_TRUE(update());
        ASSERT_FALSE(LeaveTemporary(kept(), "half a package").empty());
        writable_.write(".lua.zip.part", "a partial download");
        ASSERT_EQ(TemporariesUnder(writable_.path()).size(), 1u);
        if (c.changed)
            publish(new_);
        EXPECT_TRUE(update());
        EXPECT_EQ(TemporariesUnder(writable_.path()), std::vector<std::string>{});
        EXPECT_EQ(writable_.read(".lua.zip.part"), "a partial download");
        EXPECT_EQ(writable_.read(".lua.zip"), c.changed ? new_ : old_);
    }
}

}  // namespace
