// Resumed downloads of resource files against a real loopback server: a body cut at every tenth
// of its length is kept beside its target and completed with a Range request; a server that
// ignores Range sends it whole again.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/ResourceFixture.h"

namespace resource_test {
namespace {

using testing_support::HttpFault;

class ResumeTest : public ResourceTest {
  protected:
    std::string partial(const std::string& name) const {
        return local("d", name) + content_format::kPartialSuffix;
    }

    std::string content() const {
        std::string s;
        for (int i = 0; i < 1000; ++i)
            s += char('A' + (i * 7) % 26);
        return s;
    }
};

TEST_F(ResumeTest, ACutBodyIsCompletedWithARangeRequest) {
    for (const char* member : {"", ",\"parallel\":3"}) {
        for (int tenth = 1; tenth <= 9; ++tenth) {
            SCOPED_TRACE(std::string(member) + " cut at " + std::to_string(tenth * 100));
            host::TestHooks::ResetResourceCatalogue();
            std::filesystem::remove_all(tmp.path() + "home/.res");
            publishCatalogue(",\"list\":[\"d\"],\"games\":[[\"d\"]]" + std::string(member));
            publishDir("d", 1, {{"big", content()}, {"small", "tail"}});
            server->setFault(remotePath("d", "big"), HttpFault::DropMidBody(tenth * 100).Times(1));
            ASSERT_TRUE(startCatalogue());
            ASSERT_EQ(preload().back(), "ok");
            log.clear();
            loadGame(0);
            EXPECT_EQ(dir(0)->getState(), ExResourceDir::kFailed);
            const std::vector<std::string> texts = log.texts();
            const std::vector<std::string> failed = {
                "load item d/big failed, break",
                "request " + server->url("/res/d/big") + " failed: body cut at " +
                    std::to_string(tenth * 100) + " of 1000 bytes",
            };
            ASSERT_GE(texts.size(), 3u);
            EXPECT_EQ(std::vector<std::string>(texts.begin() + 1, texts.begin() + 3), failed);
            // Never under the real name.
            EXPECT_FALSE(std::filesystem::exists(local("d", "big")));
            EXPECT_TRUE(std::filesystem::exists(partial("big")));

            // In parallel mode the request for "small" of the failed round may still be on its way.
            Pump([] { return host::HttpClient::Get().pending() == 0; });
            server->resetCounts();
            loadGame(0);
            EXPECT_EQ(dir(0)->getState(), ExResourceDir::kLoaded);
            EXPECT_EQ(readLocal("d", "big"), content());
            EXPECT_FALSE(std::filesystem::exists(partial("big")));
            // In parallel mode "small" may reach the server first; only "big" asks for a range.
            std::vector<std::string> ranges = server->ranges();
            ranges.erase(std::remove(ranges.begin(), ranges.end(), std::string()), ranges.end());
            EXPECT_EQ(ranges, std::vector<std::string>{"bytes=" + std::to_string(tenth * 100) + "-"});
        }
    }
}

TEST_F(ResumeTest, AServerThatIgnoresRangeSendsTheWholeBody) {
    publishCatalogue(",\"list\":[\"d\"],\"games\":[[\"d\"]]");
    publishDir("d", 1, {{"big", content()}});
    server->setFault(remotePath("d", "big"), HttpFault::DropMidBody(450).Times(1));
    server->setIgnoreRange(true);
    ASSERT_TRUE(startCatalogue());
    ASSERT_EQ(preload().back(), "ok");
    loadGame(0);
    ASSERT_TRUE(std::filesystem::exists(partial("big")));
    server->resetCounts();
    loadGame(0);
    EXPECT_EQ(dir(0)->getState(), ExResourceDir::kLoaded);
    EXPECT_EQ(readLocal("d", "big"), content());
    EXPECT_FALSE(std::filesystem::exists(partial("big")));
    EXPECT_EQ(server->ranges(), std::vector<std::string>{"bytes=450-"});
}

TEST_F(ResumeTest, AChangedFileOnTheServerIsFetchedWhole) {
    publishCatalogue(",\"list\":[\"d\"],\"games\":[[\"d\"]]");
    publishDir("d", 1, {{"big", content()}});
    server->setFault(remotePath("d", "big"), HttpFault::DropMidBody(300).Times(1));
    ASSERT_TRUE(startCatalogue());
    ASSERT_EQ(preload().back(), "ok");
    loadGame(0);
    ASSERT_TRUE(std::filesystem::exists(partial("big")));
    // A new version of the file: If-Range no longer matches, so the server answers 200.
    std::string changed = content();
    changed[10] = '!';
    newProcess();
    publishDir("d", 2, {{"big", changed}});
    std::filesystem::last_write_time(tmp.path() + "server/res/d/big",
                                     std::filesystem::file_time_type::clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(startCatalogue());
    ASSERT_EQ(preload().back(), "ok");
    loadGame(0);
    EXPECT_EQ(dir(0)->getState(), ExResourceDir::kLoaded);
    EXPECT_EQ(readLocal("d", "big"), changed);
    EXPECT_FALSE(std::filesystem::exists(partial("big")));
}

}  // namespace
}  // namespace resource_test
