// The script package install against a real content server on loopback, with one file operation
// failing at a time: every write, every rename, every read and every mutating operation of a
// clean run in turn, then every write from the Nth on. Whatever fails, the update is never
// reported successful with a script missing or wrong, no temporary file stays behind, and a retry
// on the real disk installs it all.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/FaultSweep.h"
#include "support/FaultyFileSystem.h"
#include "support/ScriptFilesFixture.h"
#include "support/ScriptUpdateFixture.h"
#include "support/TestSupport.h"
#include "support/ZipBuilder.h"
#include "update/ExLuaSource.h"

namespace fs = std::filesystem;

namespace {

using testing_support::Contents;
using testing_support::FaultSweep;
using testing_support::FaultyFileSystem;
using testing_support::kFaultSweeps;
using testing_support::TemporariesUnder;
using testing_support::ZipBuilder;

class ScriptInstallFault : public testing_support::ScriptUpdateFixture {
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
                   .folder("ex/empty/")
                   .add("readme.txt", std::string(100000, 'r'))
                   .build();
        expected_ = {{"ex/", ""},       {"ex/main.lua", "print('new')"},
                     {"ex/ui/", ""},    {"ex/ui/menu.lua", "return {1}"},
                     {"ex/empty/", ""}, {"readme.txt", std::string(100000, 'r')}};
    }

    // The starting point of a scenario, built on the real disk: nothing installed, the old
    // package installed, or the new one installed with a stray script beside it.
    enum class Start { Nothing, OldInstalled, NewInstalled };
    void prepare(Start start) {
        fs::remove_all(scripts());
        fs::remove(writable_.path() + ".lua.zip");
        if (start != Start::Nothing) {
            publish(start == Start::OldInstalled ? old_ : new_);
            ASSERT_TRUE(update());
        }
        if (start == Start::NewInstalled)
            writable_.write(".lua/stray.lua", "stray");
        publish(new_);
    }

    // The script folder holds exactly the new package.
    bool installed() const { return testing_support::ReadContents(scripts()) == expected_; }

    std::string old_, new_;
    Contents expected_;
};

TEST_F(ScriptInstallFault, NoFailingFileOperationPassesForAnInstall) {
    struct Scenario {
        const char* what;
        Start start;
    } scenarios[] = {
        {"fresh install", Start::Nothing},
        {"upgrade", Start::OldInstalled},
        {"rebuilt from the local package", Start::NewInstalled},
    };
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.what);
        prepare(scenario.start);
        std::unique_ptr<FaultyFileSystem::Installed> clean = std::make_unique<FaultyFileSystem::Installed>();
        ASSERT_TRUE(update());
        ASSERT_TRUE(installed());
        FaultyFileSystem& counted = **clean;
        int counts[std::size(kFaultSweeps)];
        for (size_t s = 0; s < std::size(kFaultSweeps); ++s)
            counts[s] = kFaultSweeps[s].countIn(counted);
        const std::string summary = counted.summary();
        clean.reset();
        EXPECT_GT(counts[0], 0) << summary;

        for (size_t s = 0; s < std::size(kFaultSweeps); ++s) {
            const FaultSweep& sweep = kFaultSweeps[s];
            for (int n = 1; n <= counts[s]; ++n) {
                SCOPED_TRACE(std::string(sweep.what) + " #" + std::to_string(n) + " of " + summary);
                prepare(scenario.start);
                bool reported;
                {
                    FaultyFileSystem::Installed faulty;
                    sweep.arm(*faulty, n);
                    reported = update();
                    EXPECT_GE(faulty->failures(), 1) << faulty->summary();
                }
                if (reported) {
                    EXPECT_TRUE(installed()) << "reported installed with a script missing or wrong";
                }
                EXPECT_EQ(TemporariesUnder(writable_.path()), std::vector<std::string>{});

                EXPECT_TRUE(update()) << "the retry on the real disk";
                EXPECT_TRUE(installed());
                EXPECT_EQ(writable_.read(".lua.zip"), new_);
                EXPECT_EQ(TemporariesUnder(writable_.path()), std::vector<std::string>{});
            }
        }
    }
}

using ScriptInstallFaultByFile = testing_support::ScriptFilesFixture;
using testing_support::FilesIn;
using testing_support::Tree;

// One file operation failing at a time, by every sweep the package install goes through: the
// update is never reported done with a file missing or wrong, no temporary stays behind, and a
// retry on the real disk installs the new tree.
TEST_F(ScriptInstallFaultByFile, NoFailingFileOperationPassesForAnInstall) {
    init();
    const auto prepare = [this](bool upgrade) {
        fs::remove_all(scripts());
        fs::remove_all(writable_.path() + ".lua.store");
        if (upgrade) {
            publishTree(one_);
            EXPECT_TRUE(update());
        }
        publishTree(two_);
    };
    for (bool upgrade : {false, true}) {
        SCOPED_TRACE(upgrade ? "upgrade" : "fresh install");
        prepare(upgrade);
        auto clean = std::make_unique<FaultyFileSystem::Installed>();
        ASSERT_TRUE(update());
        ASSERT_TRUE(FilesIn(scripts()) == two_);
        int counts[std::size(kFaultSweeps)];
        for (size_t s = 0; s < std::size(kFaultSweeps); ++s)
            counts[s] = kFaultSweeps[s].countIn(**clean);
        clean.reset();
        for (size_t s = 0; s < std::size(kFaultSweeps); ++s) {
            const FaultSweep& sweep = kFaultSweeps[s];
            for (int n = 1; n <= counts[s]; ++n) {
                SCOPED_TRACE(std::string(sweep.what) + " #" + std::to_string(n));
                prepare(upgrade);
                bool reported;
                {
                    FaultyFileSystem::Installed faulty;
                    sweep.arm(*faulty, n);
                    reported = update();
                }
                if (reported) {
                    EXPECT_TRUE(FilesIn(scripts()) == two_)
                        << "reported installed with a file missing or wrong";
                }
                EXPECT_EQ(testing_support::TemporariesUnder(writable_.path()), std::vector<std::string>{});
                EXPECT_TRUE(update()) << "the retry on the real disk";
                EXPECT_TRUE(FilesIn(scripts()) == two_);
            }
        }
    }
}

}  // namespace
