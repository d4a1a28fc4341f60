// The safe-update switches killed at every file operation, against a real content server on
// loopback: the rollback of a package on trial, and the keeping of a new package with
// "lua_offline" (with and without "lua_rollback"). A kill is the file system refusing every
// operation from the Nth on (nothing can clean up after it), followed by fresh starts on the real
// disk. No kill point may make a later start run the rolled-back package, nor lose the offline
// start that the kept, verified package allows.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/files/Files.h"
#include "support/BootConfig.h"
#include "support/FaultyFileSystem.h"
#include "support/HttpTestServer.h"
#include "support/ScriptUpdateFixture.h"
#include "support/ZipBuilder.h"
#include "update/ExLuaSource.h"

namespace fs = std::filesystem;

namespace {

using testing_support::Contents;
using testing_support::FaultyFileSystem;
using testing_support::HttpFault;
using testing_support::Md5Of;
using testing_support::ReadContents;
using testing_support::ZipBuilder;

class SafeStateKill : public testing_support::ScriptUpdateFixture {
  protected:
    void SetUp() override {
        ScriptUpdateFixture::SetUp();
        old_ = ZipBuilder().folder("ex/").add("ex/main.lua", "print('old')").add("ex/gone.lua", "g").build();
        new_ = ZipBuilder()
                   .folder("ex/")
                   .add("ex/main.lua", "print('new')")
                   .folder("ex/ui/")
                   .add("ex/ui/menu.lua", "return {1}")
                   .build();
        oldTree_ = {{"ex/", ""}, {"ex/main.lua", "print('old')"}, {"ex/gone.lua", "g"}};
        newTree_ = {
            {"ex/", ""}, {"ex/main.lua", "print('new')"}, {"ex/ui/", ""}, {"ex/ui/menu.lua", "return {1}"}};
    }

    void configureSafe(bool rollback, bool offline) {
        package_.write("init/init.json",
                       "{\"url\":\"" + server_->url() +
                           "\",\"version\":\"v1\",\"lua_config\":\"lua.json\",\"lua_hot\":true,"
                           "\"lua_rollback\":" +
                           (rollback ? "true" : "false") +
                           ",\"lua_offline\":" + (offline ? "true" : "false") + "}");
        ASSERT_TRUE(testing_support::ConfigureFromInit());
    }
    // Nothing of an earlier case left in the writable folder; the removals an update left to the
    // worker thread end first, or they remove entries while this walks them.
    void wipe() {
        host::Files::Get().waitForRemovals();
        for (const fs::directory_entry& e : fs::directory_iterator(writable_.path()))
            fs::remove_all(e.path());
    }
    // The next start's first step: the boot configuration read, and what a kill left tidied.
    void nextStart() {
        host::Files::Get().waitForRemovals();
        ASSERT_TRUE(testing_support::ConfigureFromInit());
    }
    // The old package installed and reported ready, and the new one published.
    void oldReadyNewPublished() {
        wipe();
        publish(old_);
        ASSERT_TRUE(update());
        ExLuaSource::Get()->markReady();
        publish(new_);
    }
    // One update with the descriptor answered by a 404, as with the server out of reach.
    bool offlineUpdate() {
        server_->setFault("/v1/lua.json", HttpFault::NotFound());
        const bool ok = update();
        server_->clearFaults();
        return ok;
    }
    // The clean run of `step`, counted; the last mutation worth a kill is one past its count.
    template <typename Step>
    int mutationsOf(Step step) {
        FaultyFileSystem::Installed counted;
        step();
        return counted->mutations();
    }
    // One update killed at its Nth mutation: that one and every one after it fail, as a process
    // killed there leaves the disk.
    void updateKilledAt(int n) {
        FaultyFileSystem::Installed faulty;
        faulty->failNthMutation(n, true);
        update();
    }

    std::string old_, new_;
    Contents oldTree_, newTree_;
};

// A package on trial found at the next start is rolled back; a kill anywhere in that rollback
// (its state save, the install of the good package, the rename that keeps it) leaves a state
// whose next start ends with the good package, never downloads or runs the rolled-back one again,
// and still starts offline.
TEST_F(SafeStateKill, AKilledRollbackNeverRunsTheRolledBackPackageAgain) {
    configureSafe(true, true);
    const std::string bad = Md5Of(new_);
    // The good package ready, the new one installed and on trial: the next update rolls it back.
    auto prepare = [&] {
        ASSERT_NO_FATAL_FAILURE(oldReadyNewPublished());
        ASSERT_TRUE(update());
        ASSERT_EQ(ReadContents(scripts()), newTree_);
        ASSERT_TRUE(fs::exists(writable_.path() + ".lua.good.zip"));
        server_->resetCounts();
    };
    prepare();
    const int operations = mutationsOf([&] { EXPECT_TRUE(update()); });
    ASSERT_EQ(ReadContents(scripts()), oldTree_);
    ASSERT_GT(operations, 5);

    for (int n = 1; n <= operations + 1; ++n) {
        SCOPED_TRACE("killed at mutation #" + std::to_string(n) + " of " + std::to_string(operations));
        prepare();
        updateKilledAt(n);
        nextStart();
        EXPECT_TRUE(update());
        EXPECT_EQ(ReadContents(scripts()), oldTree_) << "the rolled-back package runs again";
        EXPECT_EQ(writable_.read(".lua.zip"), old_);
        EXPECT_EQ(server_->requestCount("/v1/game.zip"), 0) << "the rolled-back package was downloaded again";
        EXPECT_EQ(ExLuaSource::Get()->lastRollback().first, bad);
        // And again, with the server out of reach.
        nextStart();
        EXPECT_TRUE(offlineUpdate());
        EXPECT_EQ(ReadContents(scripts()), oldTree_);
    }
}

// Keeping a new package: a kill at any file operation leaves a kept package that an offline start
// takes (the old one or the new one, whole), and the next start with the server installs the new.
TEST_F(SafeStateKill, AKilledKeepNeverLosesTheOfflineStart) {
    struct Case {
        const char* what;
        bool rollback;
    } cases[] = {{"rollback off", false}, {"rollback on", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        configureSafe(c.rollback, true);
        oldReadyNewPublished();
        const int operations = mutationsOf([&] { EXPECT_TRUE(update()); });
        ASSERT_EQ(ReadContents(scripts()), newTree_);
        ASSERT_GT(operations, 5);

        int sawOld = 0, sawNew = 0;
        for (int n = 1; n <= operations + 1; ++n) {
            SCOPED_TRACE("killed at mutation #" + std::to_string(n) + " of " + std::to_string(operations));
            oldReadyNewPublished();
            updateKilledAt(n);
            nextStart();
            EXPECT_TRUE(offlineUpdate()) << "no offline start although a verified package is kept";
            const std::string kept = writable_.read(".lua.zip");
            const Contents found = ReadContents(scripts());
            EXPECT_TRUE((kept == old_ && found == oldTree_) || (kept == new_ && found == newTree_));
            sawOld += kept == old_;
            sawNew += kept == new_;
            // With the server back the new package is installed; under rollback a package killed
            // on trial goes back to the good one instead, and stays refused.
            nextStart();
            EXPECT_TRUE(update());
            const Contents after = ReadContents(scripts());
            EXPECT_TRUE(after == newTree_ || (c.rollback && after == oldTree_));
            if (!c.rollback) {
                EXPECT_EQ(writable_.read(".lua.zip"), new_);
            }
        }
        // Under rollback every kill leaves the new package on trial or not kept, so the next
        // start goes back to the good one.
        EXPECT_GT(sawOld, 0);
        EXPECT_EQ(sawNew > 0, !c.rollback);
    }
}

}  // namespace
