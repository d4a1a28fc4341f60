// Parallel mode against a real loopback server: the catalogue switch, the bound on requests in
// flight, the list-order log, counts and failure stop it shares with the plain update, and the
// time budget of each frame's commits (its clock replaced, so no test reads real time).
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "simulator/core/FrameStepper.h"
#include "support/FaultyFileSystem.h"
#include "support/Frames.h"
#include "support/ResourceFixture.h"

namespace resource_test {
namespace {

using testing_support::HttpFault;

std::vector<File> Files(int count) {
    std::vector<File> files;
    files.reserve(size_t(count));
    for (int i = 0; i < count; ++i)
        files.push_back({"f" + std::to_string(i) + (i % 3 == 0 ? "" : ".bin"),
                         std::string(2000 + i * 37, char('a' + i % 26))});
    return files;
}

class ParallelModeTest : public ResourceTest {
  protected:
    // One full round: catalogue, preload, a load that fails at `failAt`, a second load that
    // finishes. Returns the log of it all.
    std::vector<std::string> run(const std::string& parallelMember, int failAt) {
        const std::vector<File> files = Files(12);
        publishCatalogue(",\"list\":[\"d\"],\"games\":[[\"d\"]]" + parallelMember);
        publishDir("d", 3, files);
        // Two files are current already, so the local check has something to find.
        tmp.write("home/.res/d/" + files[1].name, files[1].content);
        tmp.write("home/.res/d/" + files[2].name, files[2].content);
        server->setFault(remotePath("d", files[failAt].name), HttpFault::NotFound().Times(1));
        // The first download stalls, so the ones after it pile up in flight if they may.
        server->setFault(remotePath("d", files[0].name), HttpFault::StallHeaders(0.2).Times(1));
        EXPECT_TRUE(startCatalogue());
        EXPECT_EQ(preload().back(), "ok");
        server->resetCounts();
        loadGame(0);
        EXPECT_EQ(dir(0)->getState(), ExResourceDir::kFailed);
        EXPECT_EQ(ExResource::Get()->getGamePercent(0), -1);
        // Nothing after the failed item is written, and the counts stop before it.
        const int beforeFail = failAt - 2;  // items 1 and 2 were valid and are not in the list
        EXPECT_EQ(dir(0)->nextItem(), beforeFail);
        EXPECT_EQ(dir(0)->getLoaded(), 2 + beforeFail);
        for (size_t i = 0; i < files.size(); ++i) {
            if (i == 1 || i == 2)
                continue;
            EXPECT_EQ(std::filesystem::exists(local("d", files[i].name)), int(i) < failAt) << files[i].name;
        }
        // Later requests of the failed round may still be on their way.
        Pump([] { return host::HttpClient::Get().pending() == 0; });
        server->resetCounts();
        loadGame(0);
        EXPECT_EQ(dir(0)->getState(), ExResourceDir::kLoaded);
        EXPECT_EQ(ExResource::Get()->getGamePercent(0), 100);
        // The second load starts at the failed item.
        EXPECT_EQ(server->requestCount(remotePath("d", files[failAt - 1].name)), 0);
        EXPECT_EQ(server->requestCount(remotePath("d", files[failAt].name)), 1);
        for (const File& f : files)
            EXPECT_EQ(readLocal("d", f.name), f.content) << f.name;
        EXPECT_EQ(readLocal("d", "version"), "3");
        return log.texts();
    }
};

TEST_F(ParallelModeTest, TheSwitchChangesTheRequestsInFlightAndNothingElse) {
    struct Case {
        const char* what;
        std::string member;
        int expected;  // dir()->parallel()
    };
    const std::vector<Case> cases = {
        {"absent", "", 1},
        {"one", ",\"parallel\":1", 1},
        {"not an integer", ",\"parallel\":4.5", 1},
        {"a string", ",\"parallel\":\"4\"", 1},
        {"negative", ",\"parallel\":-3", 1},
        {"four", ",\"parallel\":4", 4},
        {"above the most", ",\"parallel\":400", 16},
        {"beyond int64", ",\"parallel\":18446744073709551615", 16},
    };
    std::vector<std::string> plain;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host::TestHooks::ResetResourceCatalogue();
        std::filesystem::remove_all(tmp.path() + "home/.res");
        log.clear();
        std::vector<std::string> texts = run(c.member, 7);
        EXPECT_EQ(dir(0)->parallel(), c.expected);
        if (plain.empty())
            plain = texts;
        // Byte for byte the same log on both sides of the switch.
        EXPECT_EQ(texts, plain);
    }
    ASSERT_FALSE(plain.empty());
    EXPECT_NE(std::find(plain.begin(), plain.end(),
                        "request " + server->url("/res/d/f7.bin") + " failed: HTTP status 404"),
              plain.end());
}

// A body with another digest stops the chain where the plain update stops: the files before it
// are written, it and every later one are not (though their bodies may have arrived), and the
// log is the same line for line.
TEST_F(ParallelModeTest, ATamperedBodyStopsTheWritesWhereThePlainUpdateStops) {
    const std::vector<File> files = Files(12);
    std::vector<std::string> plain;
    for (const char* member : {"", ",\"parallel\":4"}) {
        SCOPED_TRACE(member);
        host::TestHooks::ResetResourceCatalogue();
        std::filesystem::remove_all(tmp.path() + "home/.res");
        log.clear();
        publishCatalogue(",\"list\":[\"d\"],\"games\":[[\"d\"]]" + std::string(member));
        publishDir("d", 3, files);
        tmp.write("server/res/d/" + files[5].name, "tampered");
        ASSERT_TRUE(startCatalogue());
        ASSERT_EQ(preload().back(), "ok");
        loadGame(0);
        Pump([] { return host::HttpClient::Get().pending() == 0; });
        EXPECT_EQ(dir(0)->getState(), ExResourceDir::kFailed);
        EXPECT_EQ(dir(0)->nextItem(), 5);
        for (size_t i = 0; i < files.size(); ++i)
            EXPECT_EQ(std::filesystem::exists(local("d", files[i].name)), i < 5) << files[i].name;
        EXPECT_FALSE(std::filesystem::exists(local("d", "version")));
        if (plain.empty())
            plain = log.texts();
        EXPECT_EQ(log.texts(), plain);
    }
}

TEST_F(ParallelModeTest, RequestsInFlightNeverExceedTheWidth) {
    for (int width : {1, 2, 5}) {
        SCOPED_TRACE(width);
        host::TestHooks::ResetResourceCatalogue();
        std::filesystem::remove_all(tmp.path() + "home/.res");
        const std::vector<File> files = Files(30);
        publishCatalogue(",\"list\":[\"d\"],\"games\":[[\"d\"]],\"parallel\":" + std::to_string(width));
        publishDir("d", 1, files);
        for (size_t i = 0; i < files.size(); i += 4)
            server->setFault(remotePath("d", files[i].name), HttpFault::SlowBody(700, 0.01).Times(1));
        ASSERT_TRUE(startCatalogue());
        ASSERT_EQ(preload().back(), "ok");
        server->resetCounts();
        loadGame(0);
        EXPECT_EQ(dir(0)->getState(), ExResourceDir::kLoaded);
        EXPECT_LE(server->maxInFlight(), width);
        if (width > 1) {
            EXPECT_GT(server->maxInFlight(), 1);
        }
        EXPECT_EQ(server->totalRequests(), 30);
    }
}

// The frames of a download under a replaced budget clock: before each frame, every body
// requested so far has reached the main thread's queue, so what a frame commits depends on the
// budget alone.
class CommitBudgetTest : public ParallelModeTest {
  protected:
    static constexpr int kWidth = 4;
    void TearDown() override {
        ExResourceDir::SetBudgetClock(nullptr);
        ParallelModeTest::TearDown();
    }
    // Publishes and preloads `count` files (or `files`); the download is left to the caller.
    void prepare(int count) { prepare(Files(count)); }
    void prepare(std::vector<File> files) {
        files_ = std::move(files);
        publishCatalogue(",\"list\":[\"d\"],\"games\":[[\"d\"]],\"parallel\":" + std::to_string(kWidth));
        publishDir("d", 2, files_);
        ASSERT_TRUE(startCatalogue());
        ASSERT_EQ(preload().back(), "ok");
        log.clear();
    }
    // One frame once the responses of the window are in; returns the bodies it committed.
    int frame() {
        EXPECT_TRUE(testing_support::WaitUntil([] { return host::HttpClient::Get().transferring() == 0; }));
        const int before = dir(0)->nextItem();
        host::StepFrames(1);
        // The window stays bounded however the budget falls.
        maxHeld_ = std::max(maxHeld_, dir(0)->held());
        EXPECT_LE(dir(0)->held(), ExResourceDir::kWindowWidths * kWidth);
        return dir(0)->nextItem() - before;
    }
    // The "load item" lines, which must follow the list.
    void expectListOrder() {
        std::vector<std::string> expected;
        for (const File& f : files_)
            expected.push_back("load item d/" + f.name + " ok 1");
        std::vector<std::string> got;
        for (const std::string& line : log.texts()) {
            if (line.rfind("load item ", 0) == 0)
                got.push_back(line);
        }
        EXPECT_EQ(got, expected);
        for (const File& f : files_)
            EXPECT_EQ(readLocal("d", f.name), f.content) << f.name;
        EXPECT_EQ(readLocal("d", "version"), "2");
    }
    std::vector<File> files_;
    int maxHeld_ = 0;
};

// Small bodies widen the window so the network keeps going between frames; bodies whose window
// would pass kWindowBytes keep it at twice the width, as before any body arrived. The window bounds
// the bodies waiting unplaced on disk: while the first body is missing none can be placed, so
// exactly the window's worth is requested, without a frame; once one is placed, its slot is free.
TEST_F(CommitBudgetTest, TheWindowFollowsTheLargestBodySoFar) {
    struct Case {
        const char* what;
        size_t bytes;
        int count;
        int window;
    } cases[] = {
        {"small", 2000, ExResourceDir::kWindowWidths * kWidth + 20, ExResourceDir::kWindowWidths * kWidth},
        {"large", ExResourceDir::kWindowBytes / 5, 12, 2 * kWidth},
    };
    for (const Case& c : cases) {
        for (bool firstMissing : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (firstMissing ? ", the first body missing" : ""));
            host::TestHooks::ResetResourceCatalogue();
            std::filesystem::remove_all(tmp.path() + "home/.res");
            std::vector<File> files;
            for (int i = 0; i < c.count; ++i)
                files.push_back({"f" + std::to_string(i), std::string(c.bytes, char('a' + i % 26))});
            prepare(files);
            EXPECT_EQ(dir(0)->window(), 2 * kWidth) << "before any body";
            // Two bodies a frame.
            const double perCommit = ExResourceDir::kCommitBudgetSeconds / 1.5;
            ExResourceDir::SetBudgetClock(
                [this, perCommit] { return double(dir(0)->nextItem()) * perCommit; });
            server->resetCounts();
            if (firstMissing)
                server->setFault(remotePath("d", files[0].name), HttpFault::NotFound().Times(1));
            maxHeld_ = 0;
            ExResource::Get()->tryLoadGame(0);
            if (firstMissing) {
                ASSERT_TRUE(
                    testing_support::WaitUntil([] { return host::HttpClient::Get().transferring() == 0; }));
                EXPECT_EQ(dir(0)->held(), c.window);
                EXPECT_EQ(dir(0)->window(), c.window);
                EXPECT_EQ(server->totalRequests(), c.window);
                frame();
                EXPECT_EQ(dir(0)->getState(), ExResourceDir::kFailed);
                EXPECT_EQ(server->totalRequests(), c.window) << "nothing more after the missing body";
                EXPECT_EQ(dir(0)->held(), 0);
                continue;
            }
            for (int i = 0; i < c.count && dir(0)->getState() == ExResourceDir::kIdle; ++i)
                frame();
            ASSERT_EQ(dir(0)->getState(), ExResourceDir::kLoaded);
            EXPECT_EQ(dir(0)->window(), c.window);
            EXPECT_LE(server->maxInFlight(), kWidth);
            EXPECT_EQ(server->totalRequests(), c.count);
            expectListOrder();
        }
    }
}

TEST_F(CommitBudgetTest, ABudgetUsedUpAfterSomeCommitsLeavesTheRestToTheNextFrameInOrder) {
    for (int k : {1, 3}) {
        SCOPED_TRACE(k);
        host::TestHooks::ResetResourceCatalogue();
        std::filesystem::remove_all(tmp.path() + "home/.res");
        prepare(14);
        // Each commit "takes" a little more than budget / k, as read by the budget's clock.
        const double perCommit = ExResourceDir::kCommitBudgetSeconds / (k - 0.5);
        ExResourceDir::SetBudgetClock([this, perCommit] { return double(dir(0)->nextItem()) * perCommit; });
        server->resetCounts();
        ExResource::Get()->tryLoadGame(0);
        std::vector<int> perFrame;
        for (int i = 0; i < 100 && dir(0)->getState() == ExResourceDir::kIdle; ++i) {
            if (const int committed = frame())
                perFrame.push_back(committed);
        }
        ASSERT_EQ(dir(0)->getState(), ExResourceDir::kLoaded);
        std::vector<int> expected(size_t(14 / k), k);
        if (14 % k)
            expected.push_back(14 % k);
        EXPECT_EQ(perFrame, expected);
        EXPECT_LE(server->maxInFlight(), kWidth);
        EXPECT_EQ(server->totalRequests(), 14);
        expectListOrder();
    }
}

TEST_F(CommitBudgetTest, ABudgetNeverUsedUpCommitsEverythingFinishedInOneFrame) {
    prepare(20);
    ExResourceDir::SetBudgetClock([] { return 0.0; });
    ExResource::Get()->tryLoadGame(0);
    // The first frame to commit takes the whole window that had arrived, and perhaps more that
    // arrived while it ran.
    int first = 0;
    for (int i = 0; i < 10 && first == 0; ++i)
        first = frame();
    EXPECT_GE(first, 2 * kWidth);
    EXPECT_TRUE(Pump([this] { return dir(0)->getState() != ExResourceDir::kIdle; }));
    EXPECT_EQ(dir(0)->getState(), ExResourceDir::kLoaded);
    expectListOrder();
}

// The files are flushed once the last is in place (never while later ones download, which made
// frames late), and every flush is back before the version file is written; one that fails holds
// the version back.
TEST_F(CommitBudgetTest, EveryFileIsFlushedOnceAllAreInPlaceAndBeforeTheVersion) {
    using testing_support::FaultyFileSystem;
    using Op = FaultyFileSystem::Op;
    for (bool failFirst : {false, true}) {
        SCOPED_TRACE(failFirst ? "the first flush fails" : "every flush succeeds");
        host::TestHooks::ResetResourceCatalogue();
        std::filesystem::remove_all(tmp.path() + "home/.res");
        prepare(12);
        const double perCommit = ExResourceDir::kCommitBudgetSeconds / 2.5;
        ExResourceDir::SetBudgetClock([this, perCommit] { return double(dir(0)->nextItem()) * perCommit; });
        std::vector<FaultyFileSystem::Entry> journal;
        {
            FaultyFileSystem::Installed faulty;
            if (failFirst)
                faulty->failNth(Op::SyncFile, 1);
            ExResource::Get()->tryLoadGame(0);
            for (int i = 0; i < 100 && dir(0)->getState() == ExResourceDir::kIdle; ++i)
                frame();
            journal = faulty->journal();
        }
        ASSERT_EQ(dir(0)->getState(), ExResourceDir::kLoaded);
        const std::string version = local("d", "version");
        const std::string last = local("d", files_.back().name);
        size_t lastWritten = journal.size(), versionWritten = journal.size(), lastFlush = 0;
        std::vector<std::string> flushed;
        size_t flushedEarly = 0;
        for (size_t i = 0; i < journal.size(); ++i) {
            const FaultyFileSystem::Entry& e = journal[i];
            if (e.op == Op::Rename && e.path == last)
                lastWritten = i;
            if (e.op == Op::Rename && e.path == version)
                versionWritten = i;
            if (e.op == Op::SyncFile) {
                flushed.push_back(e.path);
                lastFlush = i;
                flushedEarly += lastWritten == journal.size() ? 1 : 0;
            }
        }
        // Each frame commits three bodies, yet no file is flushed before the last is in place.
        EXPECT_EQ(flushedEarly, 0U);
        EXPECT_EQ(flushed.size(), files_.size());
        if (failFirst) {
            EXPECT_EQ(versionWritten, journal.size()) << "a version vouched for a file not flushed";
            EXPECT_FALSE(std::filesystem::exists(version));
            continue;
        }
        ASSERT_LT(versionWritten, journal.size());
        EXPECT_LT(lastFlush, versionWritten) << "the version file was renamed before a file's flush";
        expectListOrder();
    }
}

// A process that ends in the middle of a parallel download (the catalogue reset while bodies are
// being hashed, written and flushed) leaves no temporary file, writes no version, and the next
// start finds what was written, fetches the rest and completes.
TEST_F(CommitBudgetTest, AResetInTheMiddleOfTheDownloadLeavesWhatTheNextStartCompletes) {
    for (int frames : {1, 3}) {
        SCOPED_TRACE(frames);
        host::TestHooks::ResetResourceCatalogue();
        std::filesystem::remove_all(tmp.path() + "home/.res");
        prepare(40);
        const double perCommit = ExResourceDir::kCommitBudgetSeconds / 4.5;
        ExResourceDir::SetBudgetClock([this, perCommit] { return double(dir(0)->nextItem()) * perCommit; });
        ExResource::Get()->tryLoadGame(0);
        for (int i = 0; i < frames; ++i)
            frame();
        const int committed = dir(0)->nextItem();
        EXPECT_LT(committed, 40);
        host::TestHooks::ResetResourceCatalogue();
        ExResourceDir::SetBudgetClock(nullptr);
        EXPECT_EQ(testing_support::TemporariesUnder(tmp.path() + "home/"), std::vector<std::string>{});
        EXPECT_FALSE(std::filesystem::exists(local("d", "version")));

        newProcess();
        ASSERT_TRUE(startCatalogue());
        ASSERT_EQ(preload().back(), "ok");
        EXPECT_GE(static_cast<int>(dir(0)->validCount()), committed) << "what was counted is found in place";
        loadGame(0);
        ASSERT_EQ(dir(0)->getState(), ExResourceDir::kLoaded);
        for (const File& f : files_)
            EXPECT_EQ(readLocal("d", f.name), f.content) << f.name;
        EXPECT_EQ(readLocal("d", "version"), "2");
        EXPECT_EQ(testing_support::TemporariesUnder(tmp.path() + "home/"), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace resource_test
