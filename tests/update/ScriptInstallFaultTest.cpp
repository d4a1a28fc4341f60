// The script package install against a real content server on loopback, with one file operation
// failing at a time: every write, every rename, every read and every mutating operation of a
// clean run in turn, then every write from the Nth on. Whatever fails, the update is never
// reported successful with a script missing or wrong, no temporary file stays behind, and a retry
// on the real disk installs it all.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/FaultyFileSystem.h"
#include "support/ScriptUpdateFixture.h"
#include "support/TestSupport.h"
#include "support/ZipBuilder.h"

namespace fs = std::filesystem;

namespace {

using testing_support::Contents;
using testing_support::FaultyFileSystem;
using testing_support::TemporariesUnder;
using testing_support::ZipBuilder;
using Op = FaultyFileSystem::Op;

// Which operations one sweep fails in turn.
struct Sweep {
    const char* what;
    Op op;
    bool allMutations;  // every mutating operation counted together instead of `op` alone
    bool sticky;        // from the Nth on, as a full disk fails writes
};

const Sweep kSweeps[] = {
    {"writes", Op::Write, false, false},
    {"renames", Op::Rename, false, false},
    {"reads", Op::Read, false, false},
    {"all mutations", Op::Write, true, false},
    {"writes from then on", Op::Write, false, true},
};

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
        const int counts[] = {counted.count(Op::Write), counted.count(Op::Rename), counted.count(Op::Read),
                              counted.mutations(), counted.count(Op::Write)};
        const std::string summary = counted.summary();
        clean.reset();
        EXPECT_GT(counts[0], 0) << summary;

        for (size_t s = 0; s < std::size(kSweeps); ++s) {
            const Sweep& sweep = kSweeps[s];
            for (int n = 1; n <= counts[s]; ++n) {
                SCOPED_TRACE(std::string(sweep.what) + " #" + std::to_string(n) + " of " + summary);
                prepare(scenario.start);
                bool reported;
                {
                    FaultyFileSystem::Installed faulty;
                    if (sweep.allMutations)
                        faulty->failNthMutation(n, sweep.sticky);
                    else
                        faulty->failNth(sweep.op, n, sweep.sticky);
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

}  // namespace
