// The loopback server other tests rely on: files, counts, faults and a restart on the same port.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <thread>

#include "support/Frames.h"
#include "support/HttpTestServer.h"
#include "support/TestSupport.h"

using testing_support::HttpFault;
using testing_support::HttpTestServer;
using testing_support::TempDir;

namespace {

// One request's outcome. `code` is curl's verdict on the transfer and `status` the HTTP status;
// both are kept because a body cut short has a good status and a failing code. `status` stays 0
// when no response arrived.
struct Fetched {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
};

// Write callback for curl, which may hand over one body in several pieces, so each is appended.
// Returning anything but the full byte count would make curl abort the transfer.
size_t Append(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

Fetched Fetch(const std::string& url) {
    Fetched f;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keeps curl from using signals for its timeouts; Fetch also runs on a second thread in the
    // stall test.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // No proxy for any host, so a proxy set in the environment cannot get between the test and the
    // loopback server.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f.body);
    f.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &f.status);
    curl_easy_cleanup(curl);
    return f;
}

}  // namespace

TEST(HttpTestServer, ServesFilesCountsAndRestartsOnTheSamePort) {
    TempDir dir;
    dir.write("a/b.txt", "hello");
    HttpTestServer server(dir.path());
    ASSERT_TRUE(server.start());
    int port = server.port();
    EXPECT_EQ(server.url(), "http://127.0.0.1:" + std::to_string(port));

    Fetched f = Fetch(server.url("/a/b.txt"));
    EXPECT_EQ(f.code, CURLE_OK);
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.body, "hello");
    EXPECT_EQ(Fetch(server.url("/missing")).status, 404);
    EXPECT_EQ(Fetch(server.url("/../etc/passwd")).status, 404);

    server.stop();
    EXPECT_EQ(Fetch(server.url("/a/b.txt")).code, CURLE_COULDNT_CONNECT);
    ASSERT_TRUE(server.start());
    EXPECT_EQ(server.port(), port);
    EXPECT_EQ(Fetch(server.url("/a/b.txt")).body, "hello");
    // One request before the stop and one after the restart: the count survives the restart, and
    // the attempt made while stopped never reached the server.
    EXPECT_EQ(server.requestCount("/a/b.txt"), 2);
    EXPECT_EQ(server.requestCount("/missing"), 1);
}

TEST(HttpTestServer, FaultModes) {
    TempDir dir;
    std::string content(100000, 'x');
    dir.write("f.bin", content);
    HttpTestServer server(dir.path());
    ASSERT_TRUE(server.start());
    const std::string url = server.url("/f.bin");

    server.setFault("/f.bin", HttpFault::NotFound("gone"));
    Fetched f = Fetch(url);
    EXPECT_EQ(f.status, 404);
    EXPECT_EQ(f.body, "gone");

    server.setFault("/f.bin", HttpFault::EmptyOk());
    f = Fetch(url);
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.body, "");

    server.setFault("/f.bin", HttpFault::DropMidBody(1000));
    f = Fetch(url);
    // The response announced more than the 1000 bytes that came, which curl reports as a partial
    // file; what did arrive stays in `body`.
    EXPECT_EQ(f.code, CURLE_PARTIAL_FILE);
    EXPECT_EQ(f.body.size(), 1000u);

    server.setFault("/f.bin", HttpFault::SlowBody(40000, 0.05));
    f = Fetch(url);
    EXPECT_EQ(f.code, CURLE_OK);
    EXPECT_EQ(f.body, content);

    server.setFault("/f.bin", HttpFault::Redirect("/f2.bin").Times(1));
    dir.write("f2.bin", "moved");
    // Fetch does not turn on redirect following, so the 302 itself is seen and not the contents of
    // f2.bin.
    EXPECT_EQ(Fetch(url).status, 302);
    EXPECT_EQ(Fetch(url).body, content);  // the fault was for one request only
}

TEST(HttpTestServer, StopEndsAStallAtOnce) {
    TempDir dir;
    dir.write("f.bin", std::string(1000, 'y'));
    HttpTestServer server(dir.path());
    ASSERT_TRUE(server.start());
    server.setFault("/f.bin", HttpFault::Stall(3600, 10));
    std::thread client([&] { EXPECT_NE(Fetch(server.url("/f.bin")).code, CURLE_OK); });
    // Stopping before the server has counted the request could make the client fail at connecting,
    // and the stall would go untested.
    ASSERT_TRUE(testing_support::PumpUntil([&] { return server.requestCount("/f.bin") > 0; }));
    server.stop();
    client.join();
}
