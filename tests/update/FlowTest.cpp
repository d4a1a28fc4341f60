// The catalogue and its directories against a real content server on loopback: install, current
// start, interrupted and corrupted updates, bad digests, odd names and the ordering of requests.
#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>

#include "platform/core/Scheduler.h"
#include "platform/scene/SceneManager.h"
#include "simulator/core/FrameStepper.h"
#include "support/ResourceFixture.h"

namespace resource_test {
namespace {

using ::testing::ElementsAre;

// Each file is `size` copies of one letter followed by its own name stem, so Files("f", 3) gives
// f0.bin as a hundred 'a' and then "f0", 102 bytes. The letters repeat after 26 files, but the
// stem keeps the contents, and so their digests, distinct.
std::vector<File> Files(const std::string& prefix, int n, size_t size = 100) {
    std::vector<File> files;
    for (int i = 0; i < n; ++i) {
        std::string content(size, static_cast<char>('a' + i % 26));
        content += prefix + std::to_string(i);
        files.push_back({prefix + std::to_string(i) + ".bin", content});
    }
    return files;
}

// Publishes, installs and then lets each test disturb one side, the server's files or the local
// ones, before it starts again and looks at requests, log lines and folders.
class FlowTest : public ResourceTest {
  protected:
    // Two directories; game 0 needs both, game 1 only "snd".
    void publishTwo() {
        ui = {{"a.png", "picture a"}, {"b.png", "picture b"}, {"sub/deep/c.png", "picture c"}};
        snd = {{"x.ogg", "sound x"}, {"y.ogg", "sound y"}};
        publishDir("ui", 7, ui);
        publishDir("snd", 3, snd);
        // The order in "list" sets the index used by dir(): "ui" is dir(0) and "snd" is dir(1).
        // Each entry of "games" names the directories that game needs.
        publishCatalogue(",\"list\":[\"ui\",\"snd\"],\"games\":[[\"ui\",\"snd\"],[\"snd\"]]");
    }
    // Leaves both directories complete on disk, since game 0 names both. Tests call newProcess()
    // afterwards to look at a later start.
    void install() {
        publishTwo();
        ASSERT_TRUE(startCatalogue());
        // Preload reports one fraction for each directory, its index over the number of
        // directories, and then "ok". Two directories give 0/2 and 1/2; a catalogue with a single
        // one gives just "0" and "ok".
        ASSERT_THAT(preload(), ElementsAre("0", "0.5", "ok"));
        loadGame(0);
        ASSERT_EQ(ExResource::Get()->getGamePercent(0), 100);
    }
    // Kept as members so that a test can compare the local files with them, or publish the same
    // files again under another version.
    std::vector<File> ui, snd;
};

TEST_F(FlowTest, FreshInstallOfAGameWithTwoDirectories) {
    publishTwo();
    ASSERT_TRUE(startCatalogue());
    ASSERT_EQ(ExResource::Get()->directoryCount(), 2u);
    EXPECT_EQ(dir(0)->localFolder(), tmp.path() + "home/.res/ui/");
    EXPECT_EQ(dir(0)->remoteBase(), server->url("/res/ui/"));

    EXPECT_THAT(preload(), ElementsAre("0", "0.5", "ok"));
    // The first number counts the files still to fetch, the second those already valid locally.
    // Nothing is installed yet, so all three are to fetch.
    EXPECT_TRUE(log.contains("source ui preload ok count 3 0"));
    EXPECT_TRUE(log.contains("source snd preload ok count 2 0"));
    // Preload fetches no listed files, so the game stays at 0 until it is loaded.
    EXPECT_EQ(ExResource::Get()->getGamePercent(0), 0);

    loadGame(0);
    EXPECT_EQ(ExResource::Get()->getGamePercent(0), 100);
    // Game 1 was not loaded itself: its one directory, "snd", came with game 0, and the percentage
    // follows the directories.
    EXPECT_EQ(ExResource::Get()->getGamePercent(1), 100);
    EXPECT_TRUE(log.contains("Game 0 load OK"));
    for (const File& f : ui) {
        EXPECT_EQ(readLocal("ui", f.name), f.content) << f.name;
        EXPECT_EQ(server->requestCount(remotePath("ui", f.name)), 1) << f.name;
    }
    for (const File& f : snd)
        EXPECT_EQ(readLocal("snd", f.name), f.content) << f.name;
    EXPECT_TRUE(log.contains("load item ui/sub/deep/c.png ok 1"));
    EXPECT_EQ(readLocal("ui", "version"), "7");
    EXPECT_EQ(readLocal("snd", "version"), "3");
    EXPECT_EQ(dir(0)->getState(), ExResourceDir::kLoaded);
    EXPECT_TRUE(dir(0)->loading());  // left set once the chain has completed
}

TEST_F(FlowTest, SecondStartWithEverythingCurrentFetchesNoLists) {
    install();
    newProcess();
    ASSERT_TRUE(startCatalogue());
    EXPECT_THAT(preload(), ElementsAre("0", "0.5", "ok"));
    EXPECT_TRUE(log.contains("ui res is already ok"));
    EXPECT_TRUE(log.contains("snd res is already ok"));
    // A local version equal to the published one ends the check of a directory before its list is
    // requested.
    EXPECT_EQ(server->requestCount("/res/ui/lists"), 0);
    EXPECT_EQ(server->requestCount("/res/snd/lists"), 0);
    EXPECT_EQ(server->totalRequests(), 3);  // the catalogue and two versions
    EXPECT_EQ(dir(0)->getState(), ExResourceDir::kLoaded);
    ExResource::Get()->tryLoadGame(0);
    EXPECT_EQ(ExResource::Get()->getGamePercent(0), 100);
    // Loading a game whose directories are all current adds no request to the three made at the
    // start.
    EXPECT_EQ(server->totalRequests(), 3);
}

TEST_F(FlowTest, InterruptedUpdateResumesWithTheMissingFilesOnly) {
    std::vector<File> v1 = Files("f", 3);
    publishDir("big", 1, v1);
    publishCatalogue(",\"list\":[\"big\"],\"games\":[[\"big\"]]");
    ASSERT_TRUE(startCatalogue());
    ASSERT_THAT(preload(), ElementsAre("0", "ok"));
    loadGame(0);
    ASSERT_EQ(readLocal("big", "version"), "1");

    // Version 2 changes every file and adds three.
    std::vector<File> v2 = Files("g", 6);
    // The prefix "g" gives six names that version 1 does not have, so no installed file can count
    // towards version 2.
    publishDir("big", 2, v2);
    newProcess();
    ASSERT_TRUE(startCatalogue());
    ASSERT_THAT(preload(), ElementsAre("0", "ok"));
    ExResource::Get()->tryLoadGame(0);
    // Waits until two files are stored, so that the server stops in the middle of the chain, with
    // work both done and left.
    ASSERT_TRUE(Pump([&] { return dir(0)->nextItem() >= 2; }));
    server->stop();
    ASSERT_TRUE(Pump([&] { return dir(0)->getState() == ExResourceDir::kFailed; }));
    EXPECT_EQ(ExResource::Get()->getGamePercent(0), -1);
    EXPECT_TRUE(log.contains("reousrce 0 load failed!"));
    // The index stays at the item that failed, so it also counts the files stored before it. It
    // may be anything from 2 to 5, and the upper bound keeps the index into v2 valid below.
    int fetched = dir(0)->nextItem();
    ASSERT_GE(fetched, 2);
    ASSERT_LT(fetched, 6);
    EXPECT_TRUE(log.contains("load item big/" + v2[fetched].name + " failed, break"));
    // The version file keeps its old number while the update is incomplete. That mismatch is what
    // makes the next start check the files and resume.
    EXPECT_EQ(readLocal("big", "version"), "1");

    newProcess();
    ASSERT_TRUE(server->start());
    ASSERT_TRUE(startCatalogue());
    ASSERT_THAT(preload(), ElementsAre("0", "ok"));
    // The files stored before the stop are found by their digests: with two fetched the line ends
    // in "count 4 2".
    EXPECT_TRUE(log.contains("source big preload ok count " + std::to_string(6 - fetched) + " " +
                             std::to_string(fetched)));
    ExResource::Get()->tryLoadGame(0);
    bool versionEarly = false;
    ASSERT_TRUE(Pump([&] {
        // Looked at on every pass of the pump, because a version written too early would be
        // invisible once the chain has ended.
        if (dir(0)->getState() != ExResourceDir::kLoaded && readLocal("big", "version") != "1")
            versionEarly = true;
        return !busy(0);
    }));
    EXPECT_FALSE(versionEarly);
    EXPECT_EQ(readLocal("big", "version"), "2");
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(readLocal("big", v2[i].name), v2[i].content);
        // Files stored before the interruption are not requested again, and each of the others is
        // requested once.
        EXPECT_EQ(server->requestCount(remotePath("big", v2[i].name)), i < fetched ? 0 : 1) << i;
    }
    EXPECT_EQ(ExResource::Get()->getGamePercent(0), 100);
}

TEST_F(FlowTest, CorruptedAndEmptyLocalFilesAreFetchedAgain) {
    install();
    // The server publishes version 8 of "ui" with the same files; locally one is damaged, one empty.
    publishDir("ui", 8, ui);
    // The raised version matters here: with equal numbers the start would take the directory as
    // current and would not look at the damaged files.
    tmp.write("home/.res/ui/a.png", "damaged");
    tmp.write("home/.res/ui/b.png", "");
    newProcess();
    ASSERT_TRUE(startCatalogue());
    ASSERT_THAT(preload(), ElementsAre("0", "0.5", "ok"));
    EXPECT_TRUE(log.contains("file sub/deep/c.png md5 is ok"));
    EXPECT_FALSE(log.contains("file a.png md5 is ok"));
    EXPECT_TRUE(log.contains("source ui preload ok count 2 1"));
    // One of the three "ui" files is valid, and 33.3 is cut to 33. The complete "snd" does not
    // raise the figure; counting all files together would give 3 of 5, or 60.
    EXPECT_EQ(ExResource::Get()->getGamePercent(0), 33);
    loadGame(0);
    EXPECT_EQ(readLocal("ui", "a.png"), "picture a");
    EXPECT_EQ(readLocal("ui", "b.png"), "picture b");
    EXPECT_EQ(server->requestCount("/res/ui/a.png"), 1);
    EXPECT_EQ(server->requestCount("/res/ui/b.png"), 1);
    EXPECT_EQ(server->requestCount("/res/ui/sub/deep/c.png"), 0);
    EXPECT_EQ(readLocal("ui", "version"), "8");
}

TEST_F(FlowTest, AServerFileWithAnotherDigestFailsAndIsRetriedFirst) {
    std::vector<File> files = {{"one", "1111"}, {"two", "2222"}, {"three", "3333"}};
    publishDir("d", 4, files);
    // Overwritten after publishing, so the list still carries the digest of "2222" while the
    // server delivers other bytes.
    tmp.write("server/res/d/two", "tampered");
    publishCatalogue(",\"list\":[\"d\"],\"games\":[[\"d\"]]");
    ASSERT_TRUE(startCatalogue());
    ASSERT_THAT(preload(), ElementsAre("0", "ok"));
    loadGame(0);
    EXPECT_EQ(dir(0)->getState(), ExResourceDir::kFailed);
    // Cleared after a failure, unlike after a completed chain, where it stays set.
    EXPECT_FALSE(dir(0)->loading());
    EXPECT_TRUE(
        log.contains("remote source two md5:" + Md5("2222") + " / " + Md5("tampered") + " diff, break"));
    EXPECT_FALSE(std::filesystem::exists(local("d", "two")));
    // The chain ends at the first bad file, so the one listed after it is not requested.
    EXPECT_EQ(server->requestCount("/res/d/three"), 0);
    EXPECT_EQ(ExResource::Get()->getGamePercent(0), -1);
    EXPECT_FALSE(std::filesystem::exists(local("d", "version")));

    tmp.write("server/res/d/two", "2222");
    server->resetCounts();
    loadGame(0);
    // The retry goes on at the item that failed: "one" is already stored and is not requested
    // again.
    EXPECT_THAT(server->targets(), ElementsAre("/res/d/two", "/res/d/three"));
    EXPECT_EQ(ExResource::Get()->getGamePercent(0), 100);
    EXPECT_EQ(readLocal("d", "two"), "2222");
    EXPECT_EQ(readLocal("d", "version"), "4");
}

TEST_F(FlowTest, AFailedWriteStopsTheChainWithoutMarkingTheDirectoryComplete) {
    std::vector<File> files = {{"one", "1111"}, {"two", "2222"}, {"three", "3333"}};
    publishDir("d", 4, files);
    publishCatalogue(",\"list\":[\"d\"],\"games\":[[\"d\"]]");
    ASSERT_TRUE(startCatalogue());
    ASSERT_THAT(preload(), ElementsAre("0", "ok"));
    // A folder where the file should go makes its write fail.
    std::filesystem::create_directories(local("d", "two") + "/x");
    loadGame(0);
    // The download itself went well; the 0 at the end is the result of the write, where a stored
    // file logs 1.
    EXPECT_TRUE(log.contains("load item d/two ok 0"));
    EXPECT_EQ(dir(0)->getState(), ExResourceDir::kFailed);
    // The index still points at "two", so the next load begins with it and not with "three".
    EXPECT_EQ(dir(0)->nextItem(), 1);
    EXPECT_EQ(server->requestCount("/res/d/three"), 0);
    EXPECT_FALSE(std::filesystem::exists(local("d", "version")));
    EXPECT_EQ(ExResource::Get()->getGamePercent(0), -1);

    // Removes the whole tree, as the blocking folder is not empty. The same process can then load
    // the game without a new preload.
    std::filesystem::remove_all(local("d", "two"));
    loadGame(0);
    EXPECT_EQ(readLocal("d", "two"), "2222");
    EXPECT_EQ(readLocal("d", "version"), "4");
    EXPECT_EQ(ExResource::Get()->getGamePercent(0), 100);
}

TEST_F(FlowTest, NamesWithNumberSignsAndHighBytesAreEncodedInLowerCase) {
    // A hex escape in C++ runs on for as long as hex digits follow; here 't' and '.' end it, so
    // the bytes c3 and a9 stay separate.
    std::vector<File> files = {
        {"a#1.txt", "hash"}, {"\xc3\xa9t\xc3\xa9.png", "summer"}, {"sub/q?.txt", "question"}};
    publishDir("d", 2, files);
    publishCatalogue(",\"list\":[\"d\"],\"games\":[[\"d\"]]");
    ASSERT_TRUE(startCatalogue());
    ASSERT_THAT(preload(), ElementsAre("0", "ok"));
    // Drops the requests of the start, so the targets below are the file downloads alone.
    server->resetCounts();
    loadGame(0);
    // The name is encoded as a whole, so the slash in "sub/q?.txt" becomes %2f as well. Locally
    // the file still lands under its plain name.
    EXPECT_THAT(server->targets(),
                ElementsAre("/res/d/a%231.txt", "/res/d/%c3%a9t%c3%a9.png", "/res/d/sub%2fq%3f.txt"));
    for (const File& f : files)
        EXPECT_EQ(readLocal("d", f.name), f.content) << f.name;
    EXPECT_EQ(ExResource::Get()->getGamePercent(0), 100);
}

TEST_F(FlowTest, NamesThatLeaveTheFolderAreSkippedAndNotCounted) {
    // Four names leave the folder: by a leading "..", by climbing back past "a", by an absolute
    // path and by a bare "..". The last one, "ok..name", has its dots inside a component and must
    // be accepted.
    std::string lists = "5\n../evil " + Md5("x") + "\na/../../evil2 " + Md5("x") + "\n/abs " + Md5("x") +
                        "\n.. " + Md5("x") + "\nok..name " + Md5("fine") + "\n";
    tmp.write("server/res/d/ok..name", "fine");
    // These bytes match the digest listed for "../evil", so a digest mismatch cannot be what keeps
    // the file out of the local tree.
    tmp.write("server/res/evil", "x");
    publishDir("d", 5, {}, &lists);
    publishCatalogue(",\"list\":[\"d\"],\"games\":[[\"d\"]]");
    ASSERT_TRUE(startCatalogue());
    ASSERT_THAT(preload(), ElementsAre("0", "ok"));
    EXPECT_EQ(dir(0)->getCount(), 1);
    EXPECT_TRUE(log.contains("source d preload ok count 1 0"));
    loadGame(0);
    EXPECT_EQ(readLocal("d", "ok..name"), "fine");
    EXPECT_EQ(server->requestCount("/res/evil"), 0);
    EXPECT_FALSE(std::filesystem::exists(tmp.path() + "home/.res/evil"));
    EXPECT_FALSE(std::filesystem::exists(tmp.path() + "home/evil2"));
    // The skipped names are left out of the total too; otherwise the game could not reach 100.
    EXPECT_EQ(ExResource::Get()->getGamePercent(0), 100);
}

TEST_F(FlowTest, PercentCountsValidLocalFilesAndStaysBelowAHundredUntilTheLastFile) {
    std::vector<File> files = Files("p", 7);
    publishDir("d", 9, files);
    for (int i = 0; i < 3; ++i)
        tmp.write("home/.res/d/" + files[i].name, files[i].content);
    // Game 1 names the same directory twice, which must not change its percentage.
    publishCatalogue(",\"list\":[\"d\"],\"games\":[[\"d\"],[\"d\",\"d\"]]");
    ASSERT_TRUE(startCatalogue());
    ASSERT_THAT(preload(), ElementsAre("0", "ok"));
    // Three of seven files are in place: 300 / 7 is 42.86, cut to 42.
    EXPECT_EQ(ExResource::Get()->getGamePercent(0), 42);
    EXPECT_EQ(ExResource::Get()->getGamePercent(1), 42);
    ExResource::Get()->tryLoadGame(0);
    std::vector<int> seen;
    ASSERT_TRUE(Pump([&] {
        // Returns before sampling once the directory is loaded, so the final 100 stays out of
        // `seen` and the bound of 99 holds for the samples taken before it.
        if (dir(0)->getState() == ExResourceDir::kLoaded)
            return true;
        seen.push_back(ExResource::Get()->getGamePercent(0));
        return false;
    }));
    EXPECT_LE(*std::max_element(seen.begin(), seen.end()), 99);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(ExResource::Get()->getGamePercent(0), 100);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(server->requestCount(remotePath("d", files[i].name)), 0);
}

TEST_F(FlowTest, PollingThePercentDuringTheLocalCheckNeverCompletesTheGame) {
    std::vector<File> files = Files("q", 3);
    publishDir("d", 2, files);
    publishCatalogue(",\"list\":[\"d\"],\"games\":[[\"d\"]]");
    ASSERT_TRUE(startCatalogue());
    // Shared with the callback, so the list stays valid for as long as the callback is held.
    auto texts = std::make_shared<std::vector<std::string>>();
    ExResource::Get()->preload([texts](std::string t) { texts->push_back(t); });
    // The check is a scheduled task with this key and target. Polling starts once it is
    // registered, which puts the calls below inside the check.
    ASSERT_TRUE(
        Pump([&] { return host::Scheduler::Get().isScheduled("dcheck", &host::SceneManager::Get()); }));
    // A script polling every frame while the files are checked: none of them is downloaded yet.
    while (texts->empty()) {
        EXPECT_LE(ExResource::Get()->getGamePercent(0), 99);
        host::StepFrames(1);
    }
    // The loop ends at the first frame with a text, so with one directory both texts must arrive
    // in that same frame.
    EXPECT_THAT(*texts, ElementsAre("0", "ok"));
    // Asking for the percentage must not set the mark of a complete game as a side effect, even
    // while the number of files to fetch is not settled.
    EXPECT_EQ(ExResource::Get()->game(0).complete, 0);
    EXPECT_EQ(ExResource::Get()->getGamePercent(0), 0);
    loadGame(0);
    EXPECT_EQ(ExResource::Get()->getGamePercent(0), 100);
}

TEST_F(FlowTest, AFailedDirectoryNamedTwiceIsReportedTwice) {
    publishDir("d", 1, {{"f", "content"}});
    tmp.write("server/res/d/f", "other");
    publishCatalogue(",\"list\":[\"d\"],\"games\":[[\"d\",\"d\"]]");
    ASSERT_TRUE(startCatalogue());
    ASSERT_THAT(preload(), ElementsAre("0", "ok"));
    loadGame(0);
    EXPECT_EQ(server->requestCount("/res/d/f"), 1);  // loaded once although named twice
    // Drops the lines of the load, so what follows is written by the one call to getGamePercent.
    log.clear();
    EXPECT_EQ(ExResource::Get()->getGamePercent(0), -1);
    // The line comes once for each time the game names the failed directory, although the
    // directory was loaded once.
    EXPECT_THAT(log.texts(), ElementsAre("reousrce 0 load failed!", "reousrce 0 load failed!"));
}

TEST_F(FlowTest, TheLocalCheckDigestsExactlyOneFilePerFrame) {
    std::vector<File> files = Files("c", 5);
    publishDir("d", 3, files);
    for (const File& f : files)
        tmp.write("home/.res/d/" + f.name, f.content);
    publishCatalogue(",\"list\":[\"d\"],\"games\":[[\"d\"]]");
    ASSERT_TRUE(startCatalogue());
    auto texts = std::make_shared<std::vector<std::string>>();
    ExResource::Get()->preload([texts](std::string t) { texts->push_back(t); });
    void* target = &host::SceneManager::Get();
    // Counts the log lines of finished digests so far; the difference between two frames is the
    // work of one frame.
    auto digests = [&] {
        size_t n = 0;
        for (const std::string& t : log.texts())
            n += t.find(" md5 is ok") != std::string::npos;
        return n;
    };
    ASSERT_TRUE(Pump([&] { return host::Scheduler::Get().isScheduled("dcheck", target); }));
    // The frame that scheduled the check may already have run its first step.
    std::vector<size_t> perFrame{digests()};
    ASSERT_LE(perFrame[0], 1u);
    // The limit of 20 samples ends the loop even if preload reports nothing; five files need far
    // fewer.
    while (texts->empty() && perFrame.size() < 20) {
        host::StepFrames(1);
        perFrame.push_back(digests());
    }
    EXPECT_THAT(*texts, ElementsAre("0", "ok"));
    EXPECT_FALSE(host::Scheduler::Get().isScheduled("dcheck", target));
    // One digest per frame, then one more frame that ends the check and starts the flush of the
    // files found in place, and the next, which takes its result and reports.
    std::vector<size_t> expected;
    // Starting from 0 this builds 0 1 2 3 4 5 and, with the two frames added below, 5 5; starting
    // from 1 the leading 0 is missing.
    for (size_t n = perFrame[0]; n <= 5; ++n)
        expected.push_back(n);
    expected.push_back(5);
    expected.push_back(5);
    EXPECT_EQ(perFrame, expected);
    std::vector<std::string> lines = log.texts();
    auto first = std::find(lines.begin(), lines.end(), "file c0.bin md5 is ok");
    // Six lines are read from `first` on: five digests and the summary. A line that is not found
    // gives a distance of 0 and stops the test before those reads.
    ASSERT_TRUE(lines.end() - first >= 6);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(first[i], "file c" + std::to_string(i) + ".bin md5 is ok");
    EXPECT_EQ(first[5], "source d preload ok count 0 5");
    // With every file found in place, preload alone writes the version and marks the directory
    // loaded, with no game load.
    EXPECT_EQ(readLocal("d", "version"), "3");
    EXPECT_EQ(dir(0)->getState(), ExResourceDir::kLoaded);
}

}  // namespace
}  // namespace resource_test
