// The preload chain and the catalogue's life in one process: bad server data, retries, load
// requests made while a check is running, and the start sequence running init again.
#include <gmock/gmock.h>

#include <filesystem>

#include "platform/core/Scheduler.h"
#include "platform/scene/SceneManager.h"
#include "simulator/core/FrameStepper.h"
#include "support/ResourceFixture.h"
#include "support/hooks/TestHooks.h"

namespace resource_test {
namespace {

using ::testing::ElementsAre;
using testing_support::HttpFault;

class ChainTest : public ResourceTest {};

// Four files, f0 to f3, each 5000 bytes of one letter from 'a' to 'd', so their contents and
// checksums differ.
std::vector<File> Files() {
    std::vector<File> files;
    for (int i = 0; i < 4; ++i)
        files.push_back({"f" + std::to_string(i), std::string(5000, static_cast<char>('a' + i))});
    return files;
}

struct BadVersion {
    const char* label;
    std::string body;  // served as the "version" file
    bool notFound;     // 404 instead of a file
    const char* line;  // the line that explains the failure ("%s" is the directory name)
};

TEST_F(ChainTest, BadVersionFilesEndThePreloadWithError) {
    const BadVersion cases[] = {
        {"missing", "", true, "cannot load version file:d"},
        {"empty", "", false, "cannot load version file:d"},
        {"zero", "0", false, "invalid version for res update d"},
        {"text", "abc", false, "invalid version for res update d"},
        {"binary", std::string("\x00\xff\xfe\x01", 4), false, "invalid version for res update d"},
        {"blank", " \n\t ", false, "invalid version for res update d"},
        // An enormous number reads as the largest int, so the lists step runs (and finds none).
        {"enormous", std::string(1 << 20, '9'), false, "cannot load lists file:d"},
    };
    for (const BadVersion& c : cases) {
        SCOPED_TRACE(c.label);
        // The catalogue lives for the whole process, so each case drops it and the published
        // directories first; otherwise the state of the case before would decide the result.
        host::TestHooks::ResetResourceCatalogue();
        std::filesystem::remove_all(tmp.path() + "server/res");
        publishCatalogue(",\"list\":[\"d\"],\"games\":[[\"d\"]]");
        if (!c.notFound)
            tmp.write("server/res/d/version", c.body);
        // The catalogue text is handed over directly, without a request for it, so the preload's
        // own requests are the only ones that can fail here.
        ASSERT_TRUE(ExResource::Get()->initWithData(tmp.read("server/v1/res.json")));
        log.clear();
        EXPECT_THAT(preload(), ElementsAre("error"));
        EXPECT_TRUE(log.contains(c.line));
        // A failed version step leaves the directory idle, the position on it and no local version
        // file, which is the state from which a later preload can try the same directory again.
        EXPECT_EQ(dir(0)->getState(), ExResourceDir::kIdle);
        EXPECT_EQ(ExResource::Get()->preloadPosition(), 0);
        EXPECT_FALSE(std::filesystem::exists(local("d", "version")));
    }
}

struct BadLists {
    const char* label;
    std::string body;
    bool notFound;
    const char* line;
    // The last three cases count as success: a list that starts with the right version but yields
    // no complete name and checksum pair is an empty list, not a bad one.
    bool ok;  // preload reports true
};

TEST_F(ChainTest, ListsFilesOfEveryShape) {
    const BadLists cases[] = {
        {"missing", "", true, "cannot load lists file:d", false},
        {"empty", "", false, "cannot load lists file:d", false},
        {"wrong version", "6\nf " + Md5("x") + "\n", false, "lists file:d version error", false},
        {"binary", std::string("\x89PNG\r\n\x1a\n\x00\x00", 10), false, "lists file:d version error", false},
        {"only blanks", "  \n ", false, "lists file:d version error", false},
        {"only its version", "5", false, "no file update for res d, reset version 0", true},
        {"a single name", "5 lonely", false, "no file update for res d, reset version 0", true},
        {"version glued to text", "5abc", false, "no file update for res d, reset version 0", true},
    };
    for (const BadLists& c : cases) {
        SCOPED_TRACE(c.label);
        host::TestHooks::ResetResourceCatalogue();
        std::filesystem::remove_all(tmp.path() + "server/res");
        // An accepted case leaves version 5 on disk, so the local copy is removed too and each
        // case starts as a first install.
        std::filesystem::remove_all(tmp.path() + "home/.res/d");
        publishCatalogue(",\"list\":[\"d\"],\"games\":[[\"d\"]]");
        // The version file says 5 in every case, so a lists file is accepted only if it begins
        // with that number: "6" is refused, while "5abc" passes because its leading digits are
        // read as 5.
        tmp.write("server/res/d/version", "5");
        if (!c.notFound)
            tmp.write("server/res/d/lists", c.body);
        ASSERT_TRUE(ExResource::Get()->initWithData(tmp.read("server/v1/res.json")));
        log.clear();
        if (c.ok) {
            // With no files to fetch the directory counts as loaded at the end of the check, and
            // its version is stored without any load request.
            EXPECT_THAT(preload(), ElementsAre("0", "ok"));
            EXPECT_EQ(dir(0)->getState(), ExResourceDir::kLoaded);
            EXPECT_EQ(readLocal("d", "version"), "5");
        } else {
            EXPECT_THAT(preload(), ElementsAre("error"));
            EXPECT_EQ(dir(0)->getState(), ExResourceDir::kIdle);
            EXPECT_FALSE(std::filesystem::exists(local("d", "version")));
        }
        EXPECT_TRUE(log.contains(c.line));
        EXPECT_EQ(dir(0)->getCount(), 0);
        if (!c.ok) {
            // A load after the failed check downloads nothing, so it must not claim version 5:
            // the next start has to fetch the lists again.
            loadGame(0);
            EXPECT_EQ(readLocal("d", "version"), "0");
        }
    }
}

TEST_F(ChainTest, AnEnormousListIsCheckedAndNothingIsMarkedCompleteEarly) {
    std::string lists = "2\n";
    for (int i = 0; i < 2000; ++i)
        lists += "f" + std::to_string(i) + " " + Md5(std::to_string(i)) + "\n";
    // The directory is published with no files but with a handmade list, so the check sees 2000
    // entries that the server cannot deliver.
    publishDir("d", 2, {}, &lists);
    publishCatalogue(",\"list\":[\"d\"],\"games\":[[\"d\"]]");
    ASSERT_TRUE(startCatalogue());
    EXPECT_THAT(preload(), ElementsAre("0", "ok"));
    EXPECT_EQ(dir(0)->getCount(), 2000);
    EXPECT_EQ(ExResource::Get()->getGamePercent(0), 0);
    // None of the files exists on the server: the first download fails, nothing is complete.
    ExResource::Get()->tryLoadGame(0);
    ASSERT_TRUE(Pump([&] { return dir(0)->getState() == ExResourceDir::kFailed; }));
    // -1 marks a game with a failed directory, as distinct from the 0 reported above, when nothing
    // had been fetched yet.
    EXPECT_EQ(ExResource::Get()->getGamePercent(0), -1);
    EXPECT_FALSE(std::filesystem::exists(local("d", "version")));
}

TEST_F(ChainTest, AFailedCheckIsResumedAtTheSameDirectory) {
    publishDir("a", 1, {});
    publishDir("b", 1, {});
    publishDir("c", 1, {});
    std::filesystem::remove(tmp.path() + "server/res/b/version");
    publishCatalogue(",\"list\":[\"a\",\"b\",\"c\"]");
    ASSERT_TRUE(startCatalogue());
    // A directory's number is its index divided by the length of the list, and it is reported only
    // if its check succeeds. Here a gives 0/3, then b fails without a number of its own.
    EXPECT_THAT(preload(), ElementsAre("0", "error"));
    EXPECT_EQ(ExResource::Get()->preloadPosition(), 1);
    tmp.write("server/res/b/version", "1");
    // The chain goes on at index 1, so the first number is 1/3 and the second 2/3. The request
    // counts below confirm it: a was asked once, b once for the failure and once for the retry.
    EXPECT_THAT(preload(), ElementsAre("0.333333", "0.666667", "ok"));
    EXPECT_EQ(server->requestCount("/res/a/version"), 1);
    EXPECT_EQ(server->requestCount("/res/b/version"), 2);
    // Once finished, every further preload reports "ok" at once.
    std::vector<std::string> texts;
    ExResource::Get()->preload([&texts](std::string t) { texts.push_back(t); });
    EXPECT_THAT(texts, ElementsAre("ok"));
}

TEST_F(ChainTest, AnEmptyListIsCompleteAtOnce) {
    // Game 0 names a directory that is not in the list and game 1 names none. Neither has anything
    // to wait for, so both are complete.
    publishCatalogue(",\"list\":[],\"games\":[[\"nowhere\"],[]]");
    ASSERT_TRUE(startCatalogue());
    std::vector<std::string> texts;
    ExResource::Get()->preload([&texts](std::string t) { texts.push_back(t); });
    EXPECT_THAT(texts, ElementsAre("ok"));  // inside the call itself
    EXPECT_EQ(ExResource::Get()->game(0).complete, 1);
    EXPECT_EQ(ExResource::Get()->getGamePercent(0), 100);
    EXPECT_EQ(ExResource::Get()->getGamePercent(1), 100);
    // Indices outside the two games also read as 100, and loading them only logs the index and the
    // number of games.
    EXPECT_EQ(ExResource::Get()->getGamePercent(2), 100);
    EXPECT_EQ(ExResource::Get()->getGamePercent(-1), 100);
    log.clear();
    ExResource::Get()->tryLoadGame(5);
    ExResource::Get()->tryLoadGame(-1);
    EXPECT_THAT(log.texts(),
                ElementsAre("load game resource 5/2........", "load game resource -1/2........"));
}

TEST_F(ChainTest, ALoadDuringTheCheckWaitsForTheCheckedList) {
    std::vector<File> files = {{"kept", "already here"}, {"new", "to fetch"}, {"also", "to fetch too"}};
    publishDir("d", 6, files);
    // This copy matches the published content, so the local check must keep it; the request count
    // of 0 below shows that it was not fetched again.
    tmp.write("home/.res/d/kept", "already here");
    publishCatalogue(",\"list\":[\"d\"],\"games\":[[\"d\"]]");
    ASSERT_TRUE(startCatalogue());
    // Shared ownership, because the catalogue keeps the callback: a failed assertion can leave the
    // test while the chain is still running, and a later report must not write to a destroyed
    // local.
    auto texts = std::make_shared<std::vector<std::string>>();
    ExResource::Get()->preload([texts](std::string t) { texts->push_back(t); });
    // Before the version arrives, and again while the local check runs.
    ExResource::Get()->tryLoadGame(0);
    EXPECT_FALSE(dir(0)->loading());
    // The count becomes 3 once the lists file has been read, which is before the comparison with
    // the local files has finished. The second load request falls into that gap.
    ASSERT_TRUE(Pump([&] { return dir(0)->getCount() == 3; }));
    dir(0)->load();
    ASSERT_TRUE(Pump([&] { return !texts->empty() && !busy(0); }));
    EXPECT_THAT(*texts, ElementsAre("0", "ok"));
    EXPECT_EQ(dir(0)->getState(), ExResourceDir::kLoaded);
    EXPECT_EQ(server->requestCount("/res/d/kept"), 0);
    // Two load requests were made during the check, yet each missing file is fetched once: they
    // merge into a single download that starts after the check.
    EXPECT_EQ(server->requestCount("/res/d/new"), 1);
    EXPECT_EQ(server->requestCount("/res/d/also"), 1);
    EXPECT_EQ(readLocal("d", "new"), "to fetch");
    EXPECT_EQ(readLocal("d", "version"), "6");
    EXPECT_EQ(ExResource::Get()->getGamePercent(0), 100);
}

TEST_F(ChainTest, ALoadKeptDuringAFailedCheckWaitsForTheNextGoodOne) {
    std::vector<File> files = {{"f", "file"}};
    publishDir("d", 6, files);
    // Only the first request for the version fails, so the first preload ends in an error and the
    // second one can pass.
    server->setFault("/res/d/version", HttpFault::NotFound().Times(1));
    publishCatalogue(",\"list\":[\"d\"],\"games\":[[\"d\"]]");
    ASSERT_TRUE(startCatalogue());
    auto texts = std::make_shared<std::vector<std::string>>();
    ExResource::Get()->preload([texts](std::string t) { texts->push_back(t); });
    ExResource::Get()->tryLoadGame(0);
    ASSERT_TRUE(Pump([&] { return !texts->empty(); }));
    EXPECT_THAT(*texts, ElementsAre("error"));
    EXPECT_EQ(dir(0)->getState(), ExResourceDir::kIdle);
    EXPECT_FALSE(std::filesystem::exists(local("d", "version")));
    // No load is requested between the two preloads. The files that arrive afterwards come from
    // the request made before the failed check, which was kept and started once a check succeeded.
    EXPECT_THAT(preload(), ElementsAre("0", "ok"));
    ASSERT_TRUE(Pump([&] { return !busy(0); }));
    EXPECT_EQ(readLocal("d", "f"), "file");
    EXPECT_EQ(readLocal("d", "version"), "6");
}

TEST_F(ChainTest, APreloadDuringTheChainOnlyReplacesTheCallback) {
    publishDir("a", 1, {{"f", "x"}});
    publishDir("b", 1, {});
    publishCatalogue(",\"list\":[\"a\",\"b\"]");
    ASSERT_TRUE(startCatalogue());
    auto first = std::make_shared<std::vector<std::string>>();
    auto second = std::make_shared<std::vector<std::string>>();
    ExResource::Get()->preload([first](std::string t) { first->push_back(t); });
    ExResource::Get()->preload([second](std::string t) { second->push_back(t); });
    ExResource::Get()->preload(nullptr);  // an empty callback keeps the stored one
    ASSERT_TRUE(Pump([&] { return !second->empty() && second->back() == "ok"; }));
    // The first callback hears nothing, not even "0", because no report is made inside the preload
    // call and the second call replaces it before any frame runs.
    EXPECT_TRUE(first->empty());
    EXPECT_THAT(*second, ElementsAre("0", "0.5", "ok"));
    EXPECT_EQ(server->requestCount("/res/a/version"), 1);
    EXPECT_EQ(server->requestCount("/res/a/lists"), 1);
    EXPECT_EQ(server->requestCount("/res/b/version"), 1);
    EXPECT_EQ(log.count("source a preload ok count 1 0"), 1u);
}

TEST_F(ChainTest, APreloadFromInsideAProgressReportStartsNoSecondChain) {
    publishDir("a", 1, {});
    publishDir("b", 1, {});
    publishCatalogue(",\"list\":[\"a\",\"b\"]");
    ASSERT_TRUE(startCatalogue());
    auto texts = std::make_shared<std::vector<std::string>>();
    std::function<void(std::string)> record = [texts](std::string t) {
        texts->push_back(t);
        // The nested call comes while the chain is between a and b. Had it started a chain of its
        // own, b's version would be requested twice or a number reported twice; the null callback
        // leaves this recorder in place.
        if (t == "0")
            ExResource::Get()->preload(nullptr);
    };
    ExResource::Get()->preload(record);
    ASSERT_TRUE(Pump([&] { return !texts->empty() && texts->back() == "ok"; }));
    EXPECT_THAT(*texts, ElementsAre("0", "0.5", "ok"));
    EXPECT_EQ(server->requestCount("/res/a/version"), 1);
    EXPECT_EQ(server->requestCount("/res/b/version"), 1);
}

TEST_F(ChainTest, InitAgainInTheSameProcessKeepsTheCatalogue) {
    publishDir("a", 1, {{"f", "x"}});
    publishCatalogue(",\"list\":[\"a\"],\"games\":[[\"a\"]]");
    ASSERT_TRUE(startCatalogue());
    // The chain runs without a callback as well, so the position is what shows its end: 1 means
    // that the single directory is done.
    ExResource::Get()->preload(nullptr);
    ASSERT_TRUE(Pump([&] { return ExResource::Get()->preloadPosition() == 1; }));
    ExResource::Get()->tryLoadGame(0);

    // The start sequence after a restart: the completion comes later, and nothing is fetched.
    int result = -1;
    // The result starts at -1, which neither true nor false can produce, so the test can tell "not
    // called yet" from a failure and show that the callback does not run inside init.
    ExResource::Get()->init([&result](bool ok) { result = ok; });
    EXPECT_EQ(result, -1);
    ASSERT_TRUE(Pump([&] { return result >= 0; }));
    EXPECT_EQ(result, 1);
    // Still 1 after the second init, so the catalogue in memory was used. Its position is kept
    // too, and the load begun before that init runs to its end.
    EXPECT_EQ(server->requestCount("/v1/res.json"), 1);
    EXPECT_EQ(ExResource::Get()->directoryCount(), 1u);
    EXPECT_EQ(ExResource::Get()->gameCount(), 1u);
    EXPECT_EQ(ExResource::Get()->preloadPosition(), 1);
    ASSERT_TRUE(Pump([&] { return !busy(0); }));
    EXPECT_EQ(ExResource::Get()->getGamePercent(0), 100);
}

TEST_F(ChainTest, AFailedInitIsFetchedAgain) {
    ASSERT_FALSE(startCatalogue());  // no catalogue published
    EXPECT_EQ(log.texts(), std::vector<std::string>{"request " + server->url("/v1/res.json") +
                                                    " failed: HTTP status 404"});
    log.clear();
    publishCatalogue(",\"list\":[\"a\"]");
    // Replaces the catalogue just published with text that cannot be parsed. The request itself
    // succeeds, so nothing is logged, but init still fails and must not keep the result.
    tmp.write("server/v1/res.json", "not json");
    ASSERT_FALSE(startCatalogue());
    EXPECT_TRUE(log.texts().empty());
    publishCatalogue(",\"list\":[\"a\"]");
    ASSERT_TRUE(startCatalogue());
    // One request for each start: the missing file, the unreadable one and the good one. A failed
    // init therefore leaves nothing behind that would stop the next fetch.
    EXPECT_EQ(server->requestCount("/v1/res.json"), 3);
    EXPECT_EQ(ExResource::Get()->directoryCount(), 1u);
}

TEST_F(ChainTest, EachRequestFailingOnceLeavesNothingHalfInstalled) {
    std::vector<File> files = {{"f0", "zero"}, {"sub/f1", "one"}, {"f2", "two"}};
    publishDir("d", 3, files);
    publishCatalogue(",\"list\":[\"d\"],\"games\":[[\"d\"]]");
    // Each path fails exactly once, and one repeat of the step it belongs to must be enough. For
    // "/res/d/sub/f1" the start and the preload pass, the first load fails with -1, and the second
    // load completes the directory.
    for (const char* path :
         {"/v1/res.json", "/res/d/version", "/res/d/lists", "/res/d/f0", "/res/d/sub/f1", "/res/d/f2"}) {
        SCOPED_TRACE(path);
        host::TestHooks::ResetResourceCatalogue();
        // Without this the files installed in the round before would pass the local check, and the
        // faults set for them would never be met.
        std::filesystem::remove_all(tmp.path() + "home/.res/d");
        server->setFault(path, HttpFault::NotFound().Times(1));
        if (!startCatalogue()) {
            ASSERT_TRUE(startCatalogue());
        }
        std::vector<std::string> texts = preload();
        if (texts.back() == "error") {
            EXPECT_FALSE(std::filesystem::exists(local("d", "version")));
            texts = preload();
        }
        ASSERT_EQ(texts.back(), "ok");
        loadGame(0);
        if (dir(0)->getState() == ExResourceDir::kFailed) {
            EXPECT_EQ(ExResource::Get()->getGamePercent(0), -1);
            // The version is written only after the last file, so a directory with a failed
            // download has none and cannot be taken for complete at the next start.
            EXPECT_FALSE(std::filesystem::exists(local("d", "version")));
            loadGame(0);
        }
        EXPECT_EQ(ExResource::Get()->getGamePercent(0), 100);
        for (const File& f : files)
            EXPECT_EQ(readLocal("d", f.name), f.content) << f.name;
        EXPECT_EQ(readLocal("d", "version"), "3");
    }
}

TEST_F(ChainTest, ForgettingTheCatalogueDropsWorkInFlight) {
    publishDir("d", 2, Files());
    publishCatalogue(",\"list\":[\"d\"],\"games\":[[\"d\"]]");
    // Read once, so each round can start from the text and the version request is the first one in
    // flight.
    const std::string catalogue = tmp.read("server/v1/res.json");
    // While the version request is out, while the local check is scheduled, while a file downloads.
    const std::function<bool()> moments[] = {
        [] { return true; },
        [this] { return dir(0)->getCount() > 0 && dir(0)->preloading(); },
        [this] { return dir(0)->loading(); },
    };
    for (const auto& moment : moments) {
        host::TestHooks::ResetResourceCatalogue();
        std::filesystem::remove_all(tmp.path() + "home/.res/d");
        ASSERT_TRUE(ExResource::Get()->initWithData(catalogue));
        auto texts = std::make_shared<std::vector<std::string>>();
        ExResource::Get()->preload([texts](std::string t) { texts->push_back(t); });
        ExResource::Get()->tryLoadGame(0);
        ASSERT_TRUE(Pump(moment));
        // Remembers how many reports had come by the moment of the reset; any later one would have
        // to come from the forgotten chain.
        size_t reported = texts->size();
        host::TestHooks::ResetResourceCatalogue();
        // The requests still out are allowed to finish, so that their completions really run
        // against the catalogue that was dropped. The three frames after it give leftover
        // scheduled work its chance to show up.
        ASSERT_TRUE(Pump([] { return host::HttpClient::Get().pending() == 0; }));
        host::StepFrames(3);
        EXPECT_FALSE(host::Scheduler::Get().isScheduled("dcheck", &host::SceneManager::Get()));
        EXPECT_EQ(texts->size(), reported);
    }
}

}  // namespace
}  // namespace resource_test
