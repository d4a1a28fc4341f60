// The content server against what stray clients ask for: links out of the served folder and
// encoded NULs.
#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "exshell/ContentServer.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

struct Served {
    testing_support::TempDir dir;
    std::mutex m;
    std::vector<std::string> lines;
    exshell::ContentServer server;
    int port = 0;

    // The served folder is "www"; "outside" lies beside it.
    Served() {
        dir.write("www/1/name", "plain");
        dir.write("www/1/sub/inner.txt", "inner");
        dir.write("outside/secret.txt", "secret");
        fs::create_symlink(dir.path() + "outside/secret.txt", dir.path() + "www/1/leak.txt");
        fs::create_symlink(dir.path() + "outside", dir.path() + "www/1/linked");
        fs::create_symlink("name", dir.path() + "www/1/alias");
        fs::create_symlink("sub", dir.path() + "www/1/same");
    }
    void start() {
        std::string error;
        port = server.start(
            dir.path() + "www", "127.0.0.1", 0,
            [this](const std::string& l) {
                std::lock_guard<std::mutex> lock(m);
                lines.push_back(l);
            },
            &error);
        ASSERT_GT(port, 0) << error;
    }
    bool logged(const std::string& line) {
        std::lock_guard<std::mutex> lock(m);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

// Only what lies inside the served folder once links are resolved is served; the rest is
// answered as a missing file.
TEST(ContentServerSafety, ServesOnlyFilesInsideTheFolder) {
    Served s;
    s.start();
    struct Case {
        const char* path;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {"/1/name", 200, "plain"}, {"/1/alias", 200, "plain"},        {"/1/same/inner.txt", 200, "inner"},
        {"/1/leak.txt", 404, ""},  {"/1/linked/secret.txt", 404, ""}, {"/1/name%00.png", 404, ""},
        {"/1/name%00", 404, ""},   {"/1/missing", 404, ""},
    };
    httplib::Client client("127.0.0.1", s.port);
    for (const auto& c : cases) {
        auto res = client.Get(c.path);
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.path;
        EXPECT_EQ(res->body, c.body) << c.path;
        auto head = client.Head(c.path);
        ASSERT_TRUE(head) << c.path;
        EXPECT_EQ(head->status, c.status) << "HEAD " << c.path;
    }
    s.server.stop();
    EXPECT_TRUE(s.logged("GET /1/leak.txt 404 0"));
    EXPECT_TRUE(s.logged("GET /1/name%00.png 404 0")) << "the NUL is shown, not cut at";
}

}  // namespace
