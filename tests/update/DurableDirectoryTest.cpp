// What a resource directory makes durable and when, against a real content server on loopback:
// every listed file flushed before each "version" file, a flush that fails holding the version
// back, the free-space rule for each body, and temporaries of a killed start removed at
// the next check.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/core/FrameLoop.h"
#include "platform/core/ThreadSafety.h"
#include "platform/files/Files.h"
#include "simulator/core/FrameStepper.h"
#include "support/FaultyFileSystem.h"
#include "support/ResourceFixture.h"
#include "update/FreeSpace.h"

namespace resource_test {
namespace {

using testing_support::FaultyFileSystem;
using testing_support::LeaveTemporary;
using testing_support::TemporariesUnder;
using Op = FaultyFileSystem::Op;

class DurableDirectory : public ResourceTest {
  protected:
    void publishUi(int version, const std::vector<File>& files) {
        publishDir("ui", version, files);
        publishCatalogue(",\"list\":[\"ui\"],\"games\":[[\"ui\"]]");
    }

    // Catalogue, preload and, when it succeeds, the downloads of game 0 in a new process.
    void update() {
        newProcess();
        ASSERT_TRUE(startCatalogue());
        std::vector<std::string> texts = preload();
        ASSERT_FALSE(texts.empty());
        if (texts.back() == "ok")
            loadGame(0);
    }

    std::string folder() const { return tmp.path() + "home/.res/ui/"; }

    // Index of the first line with `text` in the capture, or the count of lines.
    size_t lineOf(const std::string& text) const {
        std::vector<std::string> texts = log.texts();
        return static_cast<size_t>(std::find(texts.begin(), texts.end(), text) - texts.begin());
    }
};

const std::vector<File> kV1 = {{"a.png", "picture a"}, {"sub/b.png", "picture b"}};
const std::vector<File> kV2 = {{"a.png", "picture a, second edition"}, {"sub/b.png", "picture b, redrawn"}};

bool IsFlush(Op op) {
    return op == Op::Sync || op == Op::SyncFile || op == Op::SyncDirectory;
}

// Each listed file, downloaded or found in place, and its folder are flushed after the last write
// and before the version file's rename; nothing flushes the whole file system; a start that finds
// the version current flushes nothing.
TEST_F(DurableDirectory, EveryListedFileIsFlushedBeforeTheVersionFile) {
    struct Case {
        const char* what;
        std::vector<File> served;
        bool onDisk;  // already in place locally, without a version file
    } cases[] = {
        {"downloaded", kV1, false},
        {"found in place by the check", kV1, true},
        {"a directory without files", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(tmp.path() + "home/.res/");
        for (const File& f : c.onDisk ? c.served : std::vector<File>{})
            tmp.write("home/.res/ui/" + f.name, f.content);
        publishUi(7, c.served);
        std::vector<FaultyFileSystem::Entry> journal;
        {
            FaultyFileSystem::Installed faulty;
            update();
            journal = faulty->journal();
        }
        ASSERT_EQ(dir(0)->getState(), ExResourceDir::kLoaded);
        EXPECT_EQ(readLocal("ui", "version"), "7");

        const std::string version = local("ui", "version");
        size_t renamed = journal.size(), lastItem = 0, lastFlush = 0;
        std::vector<std::string> flushed, folders;
        for (size_t i = 0; i < journal.size(); ++i) {
            const FaultyFileSystem::Entry& e = journal[i];
            if (e.op == Op::SyncFile) {
                lastFlush = i;
                flushed.push_back(e.path);
            }
            if (e.op == Op::SyncDirectory && renamed == journal.size())
                folders.push_back(e.path);
            if (e.op == Op::Rename && e.path == version)
                renamed = i;
            if (e.op == Op::Rename && e.path != version)
                lastItem = i;
            if (e.op == Op::Sync) {
                EXPECT_EQ(e.path, version) << "a resource file was synced on its own";
            }
        }
        std::vector<std::string> listed, listedFolders;
        for (const File& f : c.served)
            listed.push_back(local("ui", f.name));
        if (!c.served.empty())
            listedFolders = {folder(), folder() + "sub/"};
        std::sort(flushed.begin(), flushed.end());
        std::sort(folders.begin(), folders.end());
        EXPECT_EQ(flushed, listed);
        EXPECT_EQ(folders, listedFolders);
        ASSERT_LT(renamed, journal.size());
        EXPECT_LT(lastItem, renamed);
        if (!c.served.empty()) {
            EXPECT_LT(lastFlush, renamed) << "the version file was renamed before a file's flush";
        }

        // The next start finds the version current and flushes nothing, also when the game loads
        // from inside the preload's "ok", before the directory counts as loaded.
        {
            FaultyFileSystem::Installed faulty;
            update();
            ASSERT_EQ(dir(0)->getState(), ExResourceDir::kLoaded);
            for (const FaultyFileSystem::Entry& e : faulty->journal())
                EXPECT_FALSE(IsFlush(e.op)) << FaultyFileSystem::Name(e.op) << " " << e.path;
        }
        newProcess();
        ASSERT_TRUE(startCatalogue());
        FaultyFileSystem::Installed faulty;
        bool ok = false;
        ExResource::Get()->preload([&ok](const std::string& t) {
            if (t == "ok" && !ok) {
                ok = true;
                ExResource::Get()->tryLoadGame(0);
            }
        });
        ASSERT_TRUE(Pump([&] { return ok && !busy(0); }));
        EXPECT_EQ(dir(0)->getState(), ExResourceDir::kLoaded);
        EXPECT_EQ(readLocal("ui", "version"), "7");
        for (const FaultyFileSystem::Entry& e : faulty->journal())
            EXPECT_FALSE(IsFlush(e.op)) << FaultyFileSystem::Name(e.op) << " " << e.path;
    }
}

// Without every file on the disk the version cannot vouch for them: it is not written, the
// directory still counts as loaded in this process, and the next start checks the files and
// writes it.
TEST_F(DurableDirectory, AFailedFlushHoldsTheVersionBack) {
    struct Case {
        const char* what;
        Op op;
    } cases[] = {{"a file", Op::SyncFile}, {"a folder", Op::SyncDirectory}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(tmp.path() + "home/.res/");
        publishUi(3, kV1);
        {
            FaultyFileSystem::Installed faulty;
            faulty->failNth(c.op, 1);
            update();
            EXPECT_EQ(faulty->failures(), 1);
        }
        EXPECT_EQ(dir(0)->getState(), ExResourceDir::kLoaded);
        EXPECT_FALSE(std::filesystem::exists(local("ui", "version")));
        EXPECT_EQ(readLocal("ui", "a.png"), "picture a");

        log.clear();
        update();
        EXPECT_EQ(readLocal("ui", "version"), "3");
        EXPECT_EQ(server->requestCount(remotePath("ui", "a.png")), 0) << "found in place, not downloaded";
        EXPECT_TRUE(log.contains("file a.png md5 is ok"));
    }
}

// A body is written only with room for it and the reserve; one that would not fit fails the
// directory as a failed write does and touches nothing already installed.
TEST_F(DurableDirectory, ABodyThatWouldNotFitFailsTheDirectoryAndKeepsTheOldVersion) {
    const uint64_t needed = kV2[0].content.size() + free_space::kReserveBytes;
    struct Case {
        uint64_t free;
        bool fits;
    } cases[] = {{0, false}, {needed - 1, false}, {needed, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.free);
        std::filesystem::remove_all(tmp.path() + "home/.res/");
        publishUi(1, kV1);
        update();
        ASSERT_EQ(readLocal("ui", "version"), "1");
        publishUi(2, kV2);
        log.clear();
        {
            FaultyFileSystem::Installed faulty;
            faulty->setFreeSpace(c.free);
            update();
        }
        const std::string failed = "load item ui/a.png ok 0";
        const std::string why = "not enough free space for " + local("ui", "a.png") + ": " +
                                std::to_string(c.free) + " bytes free, " + std::to_string(needed) + " needed";
        if (c.fits) {
            EXPECT_EQ(dir(0)->getState(), ExResourceDir::kLoaded);
            EXPECT_EQ(readLocal("ui", "a.png"), kV2[0].content);
            EXPECT_FALSE(log.contains(why));
            continue;
        }
        EXPECT_EQ(dir(0)->getState(), ExResourceDir::kFailed);
        EXPECT_EQ(log.count(why), 1u) << testing::PrintToString(log.texts());
        EXPECT_EQ(lineOf(failed) + 1, lineOf(why)) << "the reason follows the failed item's line";
        EXPECT_FALSE(log.contains("load item ui/sub/b.png ok 1")) << "the chain stopped";
        EXPECT_EQ(readLocal("ui", "version"), "1");
        EXPECT_EQ(readLocal("ui", "a.png"), kV1[0].content);
        EXPECT_EQ(readLocal("ui", "sub/b.png"), kV1[1].content);
        EXPECT_EQ(TemporariesUnder(folder()), std::vector<std::string>{});

        // With room again the next start completes.
        update();
        EXPECT_EQ(dir(0)->getState(), ExResourceDir::kLoaded);
        EXPECT_EQ(readLocal("ui", "version"), "2");
        EXPECT_EQ(readLocal("ui", "sub/b.png"), kV2[1].content);
    }
}

// A start killed in the middle of writes leaves temporaries beside their targets, in the folder
// and below it; the next check removes them and nothing else.
TEST_F(DurableDirectory, TemporariesOfAKilledStartGoAtTheNextCheck) {
    struct Case {
        const char* what;
        int nextVersion;  // the version served at the next start; the same one needs no download
    } cases[] = {{"the same version", 1}, {"a new version", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(tmp.path() + "home/.res/");
        publishUi(1, kV1);
        update();
        ASSERT_EQ(readLocal("ui", "version"), "1");
        ASSERT_FALSE(LeaveTemporary(local("ui", "a.png"), "half a picture").empty());
        ASSERT_FALSE(LeaveTemporary(local("ui", "sub/b.png"), "half").empty());
        ASSERT_FALSE(LeaveTemporary(local("ui", "version"), "").empty());
        tmp.write("home/.res/ui/sub/b.png.part", "a partial download");
        ASSERT_EQ(TemporariesUnder(folder()).size(), 3u);

        publishUi(c.nextVersion, c.nextVersion == 1 ? kV1 : kV2);
        update();
        EXPECT_EQ(TemporariesUnder(folder()), std::vector<std::string>{});
        EXPECT_EQ(readLocal("ui", "sub/b.png.part"), "a partial download");
        EXPECT_EQ(readLocal("ui", "version"), std::to_string(c.nextVersion));
        EXPECT_EQ(dir(0)->getState(), ExResourceDir::kLoaded);
    }
}

// Holds every file flush until opened, so a test sees what the frames do meanwhile.
class HeldFlushes : public FaultyFileSystem {
  public:
    bool syncFile(const std::string& path) override {
        {
            host::UniqueLock lock(mutex_);
            opened_.wait(lock.native(), [this] { return host::UncheckedRead(open_); });
        }
        return FaultyFileSystem::syncFile(path);
    }
    void open() {
        {
            host::MutexLock lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

  private:
    host::Mutex mutex_;
    std::condition_variable opened_;
    bool open_ GUARDED_BY(mutex_) = false;
};

// The flush before the version file runs beside the frames: they go on while it is held, the game
// stays below a hundred per cent and no version is written until the frame after it ends.
TEST_F(DurableDirectory, TheFramesGoOnWhileTheFilesAreFlushedAndTheVersionWaitsForThem) {
    publishUi(3, kV1);
    newProcess();
    ASSERT_TRUE(startCatalogue());
    ASSERT_EQ(preload().back(), "ok");
    HeldFlushes held;
    struct Installed {
        HeldFlushes& fs;
        explicit Installed(HeldFlushes& f) : fs(f) { host::TestHooks::UseFileSystem(&fs); }
        ~Installed() {
            fs.open();  // a failed assertion must not leave the flush held
            host::TestHooks::UseFileSystem(nullptr);
        }
    } installed(held);
    ExResource::Get()->tryLoadGame(0);
    ASSERT_TRUE(Pump([this] { return dir(0)->flushing(); }));
    for (int i = 0; i < 3; ++i) {
        host::FrameLoop::Get().frame(1.0f / 60);
        EXPECT_TRUE(dir(0)->flushing());
        EXPECT_EQ(host::Files::Get().syncing(), 1u);
        EXPECT_FALSE(std::filesystem::exists(local("ui", "version")));
        EXPECT_EQ(dir(0)->getState(), ExResourceDir::kIdle);
        EXPECT_EQ(ExResource::Get()->getGamePercent(0), 99);
    }
    EXPECT_EQ(readLocal("ui", "a.png"), "picture a");
    held.open();
    host::StepFrames(1);
    EXPECT_FALSE(dir(0)->flushing());
    EXPECT_EQ(readLocal("ui", "version"), "3");
    EXPECT_EQ(dir(0)->getState(), ExResourceDir::kLoaded);
    EXPECT_EQ(ExResource::Get()->getGamePercent(0), 100);
}

// A reset of the catalogue while a flush is on its way waits for it; its result then finds the
// directory gone and writes nothing, and the next start finds the files in place.
TEST_F(DurableDirectory, AResetDuringTheFlushWritesNoVersionAndTheNextStartFindsTheFiles) {
    publishUi(3, kV1);
    newProcess();
    ASSERT_TRUE(startCatalogue());
    ASSERT_EQ(preload().back(), "ok");
    ExResource::Get()->tryLoadGame(0);
    ASSERT_TRUE(Pump([this] { return dir(0)->flushing(); }));
    host::TestHooks::ResetResourceCatalogue();
    EXPECT_EQ(host::Files::Get().syncing(), 0u);
    host::StepFrames(2);
    EXPECT_FALSE(std::filesystem::exists(local("ui", "version")));

    update();
    EXPECT_EQ(readLocal("ui", "version"), "3");
    EXPECT_EQ(server->requestCount(remotePath("ui", "a.png")), 0) << "found in place, not downloaded again";
}

}  // namespace
}  // namespace resource_test
