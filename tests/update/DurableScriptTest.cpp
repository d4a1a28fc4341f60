// What the script update makes durable and when, against a real content server on loopback: the
// script folder's files without a sync of their own, the barrier before the kept package is
// renamed into place, the free-space rule for the package, and a temporary of a killed keep
// removed at the next check.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "boot/ExInit.h"
#include "kiv/MD5Util.h"
#include "platform/core/FrameLoop.h"
#include "platform/files/Files.h"
#include "platform/http/HttpClient.h"
#include "platform/log/LogCapture.h"
#include "support/FaultyFileSystem.h"
#include "support/Frames.h"
#include "support/HttpTestServer.h"
#include "support/TestSupport.h"
#include "support/ZipBuilder.h"
#include "update/ExLuaSource.h"
#include "update/FreeSpace.h"

namespace fs = std::filesystem;

namespace {

using testing_support::FaultyFileSystem;
using testing_support::HttpTestServer;
using testing_support::LeaveTemporary;
using testing_support::TempDir;
using testing_support::TemporariesUnder;
using testing_support::ZipBuilder;
using Op = FaultyFileSystem::Op;

std::string MD5(const std::string& bytes) {
    return Kiv::MD5Util::Encode(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

class DurableScript : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = std::make_unique<HttpTestServer>(served_.path());
        ASSERT_TRUE(server_->start());
        host::Files::Get().setPackageRoot(package_.path());
        host::Files::Get().setWritablePath(writable_.path());
        package_.write("init/init.json",
                       "{\"url\":\"" + server_->url() +
                           "\",\"version\":\"v1\",\"lua_config\":\"lua.json\",\"lua_hot\":true}");
        ASSERT_TRUE(ExInit::Get()->init());
        old_ = ZipBuilder().folder("ex/").add("ex/main.lua", "print('old')").build();
        new_ = ZipBuilder().folder("ex/").add("ex/main.lua", "print('new')").add("ex/b.lua", "b").build();
    }
    void TearDown() override {
        EXPECT_TRUE(testing_support::PumpUntil([] { return host::HttpClient::Get().pending() == 0; }, 20));
    }

    void publish(const std::string& zip) {
        served_.write("v1/lua.json", "{\"zip\":\"game.zip\",\"md5\":\"" + MD5(zip) + "\"}");
        served_.write("v1/game.zip", zip);
    }

    bool update() {
        int calls = 0;
        bool result = false;
        ExLuaSource::Get()->tryUpdate([&](bool ok) {
            ++calls;
            result = ok;
        });
        EXPECT_TRUE(testing_support::PumpUntil([&] { return calls > 0; }, 20));
        host::FrameLoop::Get().step(2);
        EXPECT_EQ(calls, 1);
        return result;
    }

    std::string scripts() const { return writable_.path() + ".lua/"; }
    std::string kept() const { return writable_.path() + ".lua.zip"; }

    TempDir served_, package_, writable_;
    std::unique_ptr<HttpTestServer> server_;
    std::string old_, new_;
};

TEST_F(DurableScript, TheBarrierComesBeforeTheKeptPackageAndNoScriptIsSyncedAlone) {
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
    size_t barrier = journal.size(), renamed = journal.size(), swapped = journal.size(), scriptWrites = 0;
    for (size_t i = 0; i < journal.size(); ++i) {
        const FaultyFileSystem::Entry& e = journal[i];
        if (e.op == Op::SyncFileSystem && barrier == journal.size())
            barrier = i;
        if (e.op == Op::Rename && e.path == kept())
            renamed = i;
        if (e.op == Op::Rename && (e.path == scripts() || e.path + "/" == scripts()) &&
            swapped == journal.size())
            swapped = i;
        if (e.op == Op::Rename && e.path.compare(0, stagedScripts.size(), stagedScripts) == 0)
            ++scriptWrites;
        if (e.op == Op::Sync) {
            EXPECT_TRUE(e.path == kept() || e.path == stage + "package.zip")
                << "a script was synced on its own: " << e.path;
        }
    }
    EXPECT_EQ(scriptWrites, 2u);
    ASSERT_LT(barrier, journal.size()) << "no barrier";
    ASSERT_LT(renamed, journal.size()) << "the package was never kept";
    ASSERT_LT(swapped, journal.size()) << "the scripts were never swapped in";
    EXPECT_LT(barrier, swapped);
    EXPECT_LT(barrier, renamed);
    EXPECT_EQ(journal[barrier].path, stage);

    // A failed barrier costs only its guarantee: the package is synced on its own before its
    // rename, and the scripts are installed all the same.
    fs::remove(kept());
    FaultyFileSystem::Installed faulty;
    faulty->failNth(Op::SyncFileSystem, 1);
    EXPECT_TRUE(update());
    EXPECT_EQ(faulty->failures(), 1);
    EXPECT_EQ(writable_.read(".lua.zip"), new_);
}

// A package that would not fit with the reserve is not written at all: the step fails, and the
// kept package and the installed scripts stay the old ones.
TEST_F(DurableScript, APackageThatWouldNotFitFailsTheStepAndTouchesNothingInstalled) {
    const uint64_t needed = new_.size() + ExFreeSpace::kReserveBytes;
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
