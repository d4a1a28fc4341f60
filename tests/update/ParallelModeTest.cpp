// Parallel mode against a real loopback server: the catalogue switch, the bound on requests in
// flight, and the list-order log, counts and failure stop it shares with the plain update.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/ResourceFixture.h"

namespace resource_test {
namespace {

using testing_support::HttpFault;

std::vector<File> Files(int count) {
    std::vector<File> files;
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

}  // namespace
}  // namespace resource_test
