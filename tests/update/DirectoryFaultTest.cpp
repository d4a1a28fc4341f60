// Resource directory updates against a real content server on loopback, with one file operation
// failing at a time: every write, every rename, every read and every mutating operation of a
// clean run in turn. Whatever fails, a directory is never reported complete, nor does its local
// "version" claim the new version, with a file missing or wrong; no temporary file stays behind;
// and a retry on the real disk completes every directory.
#include <gmock/gmock.h>

#include <filesystem>
#include <memory>

#include "support/FaultSweep.h"
#include "support/FaultyFileSystem.h"
#include "support/ResourceFixture.h"

namespace resource_test {
namespace {

using ::testing::ElementsAre;
using testing_support::FaultSweep;
using testing_support::FaultyFileSystem;
using testing_support::kFaultSweeps;
using testing_support::TemporariesUnder;

struct Dir {
    std::string name;
    int version;
    std::vector<File> files;
};

class DirectoryFault : public ResourceTest {
  protected:
    // Game 0 needs both directories.
    void publish(const std::vector<Dir>& dirs) {
        std::filesystem::remove_all(tmp.path() + "server/res");
        std::string list;
        for (const Dir& d : dirs) {
            publishDir(d.name, d.version, d.files);
            list += (list.empty() ? "\"" : ",\"") + d.name + "\"";
        }
        publishCatalogue(",\"list\":[" + list + "],\"games\":[[" + list + "]]");
    }

    // The whole update of game 0 in a new process, once its boot configuration is read:
    // catalogue, preload, then the downloads when the preload succeeded.
    void update() {
        ASSERT_TRUE(startCatalogue());
        std::vector<std::string> texts = preload();
        if (!texts.empty() && texts.back() == "ok")
            loadGame(0);
    }

    bool holds(const Dir& d) const {
        for (const File& f : d.files) {
            if (!std::filesystem::is_regular_file(local(d.name, f.name)) ||
                readLocal(d.name, f.name) != f.content)
                return false;
        }
        return true;
    }

    // What may be claimed only with every file of the directory in place.
    void expectNoFalseClaim(const std::vector<Dir>& dirs) {
        bool all = true;
        for (size_t i = 0; i < dirs.size(); ++i) {
            const Dir& d = dirs[i];
            bool held = holds(d);
            all = all && held;
            if (held)
                continue;
            EXPECT_NE(dir(i)->getState(), ExResourceDir::kLoaded) << d.name << " reported complete";
            EXPECT_NE(readLocal(d.name, "version"), std::to_string(d.version))
                << d.name << " claims the new version";
        }
        if (!all) {
            EXPECT_NE(ExResource::Get()->getGamePercent(0), 100) << "game reported complete";
        }
    }

    void expectComplete(const std::vector<Dir>& dirs) {
        EXPECT_EQ(ExResource::Get()->getGamePercent(0), 100);
        for (size_t i = 0; i < dirs.size(); ++i) {
            EXPECT_EQ(dir(i)->getState(), ExResourceDir::kLoaded) << dirs[i].name;
            EXPECT_TRUE(holds(dirs[i])) << dirs[i].name;
            EXPECT_EQ(readLocal(dirs[i].name, "version"), std::to_string(dirs[i].version)) << dirs[i].name;
        }
    }
};

TEST_F(DirectoryFault, NoFailingFileOperationPassesForACompleteDirectory) {
    const std::vector<Dir> v1 = {
        {"ui", 1, {{"a.png", "picture a"}, {"b.png", "picture b"}, {"sub/deep/c.png", "picture c"}}},
        {"snd", 4, {{"x.ogg", "sound x"}}},
    };
    // Version 2 of "ui" changes a file, keeps one, adds one in a new folder; "snd" gets a second.
    const std::vector<Dir> v2 = {
        {"ui",
         2,
         {{"a.png", "picture a, second edition"},
          {"b.png", "picture b"},
          {"sub/deep/c.png", "picture c"},
          {"new/d.png", std::string(100000, 'd')}}},
        {"snd", 5, {{"x.ogg", "sound x"}, {"y.ogg", "sound y"}}},
    };
    struct Scenario {
        const char* what;
        bool upgrade;
    } scenarios[] = {{"fresh install", false}, {"upgrade", true}};

    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.what);
        auto prepare = [&] {
            std::filesystem::remove_all(tmp.path() + "home/.res");
            if (scenario.upgrade) {
                publish(v1);
                newProcess();
                update();
                ASSERT_EQ(ExResource::Get()->getGamePercent(0), 100);
            }
            publish(v2);
        };
        prepare();
        newProcess();
        std::unique_ptr<FaultyFileSystem::Installed> clean = std::make_unique<FaultyFileSystem::Installed>();
        update();
        expectComplete(v2);
        FaultyFileSystem& counted = **clean;
        int counts[std::size(kFaultSweeps)];
        for (size_t s = 0; s < std::size(kFaultSweeps); ++s)
            counts[s] = kFaultSweeps[s].countIn(counted);
        const std::string summary = counted.summary();
        clean.reset();
        EXPECT_GT(counts[0], 0) << summary;
        if (scenario.upgrade) {
            EXPECT_GT(counts[2], 0) << summary;
        }

        for (size_t s = 0; s < std::size(kFaultSweeps); ++s) {
            const FaultSweep& sweep = kFaultSweeps[s];
            for (int n = 1; n <= counts[s]; ++n) {
                SCOPED_TRACE(std::string(sweep.what) + " #" + std::to_string(n) + " of " + summary);
                prepare();
                newProcess();
                {
                    FaultyFileSystem::Installed faulty;
                    sweep.arm(*faulty, n);
                    update();
                    EXPECT_GE(faulty->failures(), 1) << faulty->summary();
                    expectNoFalseClaim(v2);
                }
                EXPECT_EQ(TemporariesUnder(tmp.path() + "home/"), std::vector<std::string>{});

                newProcess();
                update();
                expectComplete(v2);
                EXPECT_EQ(TemporariesUnder(tmp.path() + "home/"), std::vector<std::string>{});
            }
        }
    }
}

}  // namespace
}  // namespace resource_test
