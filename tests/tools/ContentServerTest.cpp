/*
 * Starts the content server inside the test process and checks it from outside, through an HTTP
 * client and through the log callback. Port 0 leaves the choice of a free port to the system, so a
 * test asks port() for it after start(). The first test serves a small tree and then compares the
 * logged lines; the second covers starts that fail, which return false, fill the error text and
 * leave port() at 0.
 */
#include <gtest/gtest.h>
#include <algorithm>

#include <httplib.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "exshell/ContentServer.h"
#include "support/TestSupport.h"

namespace {

TEST(ContentServer, ServesTheFolderAndLogsEachRequest) {
    testing_support::TempDir dir;
    dir.write("3/lua.json", "{\"zip\":\"lua.zip\"}");
    dir.write("3/ui/lists", "5 a.png 0123");
    std::mutex m;
    // Filled by the log callback on the server's side and read by the test, so both take `m`.
    std::vector<std::string> lines;
    exshell::ContentServer server;
    std::string error;
    ASSERT_TRUE(server.start(
        dir.path(), "127.0.0.1", 0,
        [&](const std::string& l) {
            std::lock_guard<std::mutex> lock(m);
            lines.push_back(l);
        },
        &error))
        << error;
    const int port = server.port();

    httplib::Client client("127.0.0.1", port);
    struct Case {
        const char* path;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {"/3/lua.json", 200, "{\"zip\":\"lua.zip\"}"},
        {"/3/ui/lists", 200, "5 a.png 0123"},
        {"/3/missing", 404, nullptr},
        {"/../etc/passwd", 400, nullptr},
    };
    for (const auto& c : cases) {
        auto res = client.Get(c.path);
        ASSERT_TRUE(res) << c.path;
        // A null body marks a request that must fail: a status from 400 up passes, without an
        // exact match.
        if (c.body) {
            EXPECT_EQ(res->status, c.status) << c.path;
            EXPECT_EQ(res->body, c.body);
        } else {
            EXPECT_GE(res->status, 400) << c.path;
        }
    }
    // Stopped before the lines are counted, since the last request may not be logged yet when its
    // reply arrives.
    server.stop();
    std::lock_guard<std::mutex> lock(m);
    // The server logs a request once its reply is out, so the client may already be served its
    // next request by another worker: the lines are complete, their order is not fixed.
    ASSERT_EQ(lines.size(), 4u);
    auto logged = [&](const std::string& prefix) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.compare(0, prefix.size(), prefix) == 0; });
    };
    // 17 is the length of the body {"zip":"lua.zip"} in bytes.
    EXPECT_EQ(logged("GET /3/lua.json 200 17"), 1);
    EXPECT_EQ(logged("GET /3/ui/lists 200 "), 1);
    EXPECT_EQ(logged("GET /3/missing "), 1);
}

TEST(ContentServer, RefusesAMissingFolderAndABusyPort) {
    testing_support::TempDir dir;
    exshell::ContentServer first, second, third;
    std::string error;
    EXPECT_FALSE(first.start(dir.path() + "nope", "127.0.0.1", 0, nullptr, &error));
    EXPECT_NE(error.find("is not a folder"), std::string::npos);
    EXPECT_EQ(first.port(), 0);
    ASSERT_TRUE(second.start(dir.path(), "127.0.0.1", 0, nullptr, &error)) << error;
    ASSERT_GT(second.port(), 0);
    // `second` still holds this port, which is what makes the start fail.
    EXPECT_FALSE(third.start(dir.path(), "127.0.0.1", second.port(), nullptr, &error));
    EXPECT_NE(error.find("cannot listen"), std::string::npos);
    EXPECT_EQ(third.port(), 0);
}

}  // namespace
