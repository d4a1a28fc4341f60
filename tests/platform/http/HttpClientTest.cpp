// The HTTP client against the real loopback server: every fault mode, order of delivery, the main
// thread, HTTPS verification, redirects and shutdown.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "HttpWaits.h"
#include "platform/core/Clock.h"
#include "platform/http/HttpClient.h"
#include "simulator/core/FrameStepper.h"
#include "support/Frames.h"
#include "support/HttpTestServer.h"
#include "support/Process.h"
#include "support/TestCert.h"
#include "support/TestSupport.h"

using testing_support::HttpFault;
using testing_support::HttpTestServer;
using testing_support::HttpTls;
using testing_support::TempDir;

namespace {

// The defaults mean "never called": order -1 matches no index, and a default thread id equals no
// running thread.
struct Outcome {
    int calls = 0;
    bool onMainThread = false;
    int order = -1;
    host::HttpResponse response;
    std::thread::id releasedOn;  // where the callback (and what it held) was destroyed
};

// Held by a callback: records the thread that destroys the callback.
struct ReleaseMark {
    std::thread::id* releasedOn = nullptr;
    // Writes through the pointer without a check, so releasedOn must be set before the mark dies
    // and must point at something that outlives it.
    ~ReleaseMark() { *releasedOn = std::this_thread::get_id(); }
};

using http_test::PumpUntilIdle;
using http_test::Text;

// Sends every URL at once and collects the outcomes, numbered in order of arrival.
std::vector<Outcome> FetchAll(const std::vector<std::string>& urls) {
    // Sized once and never resized: callbacks keep a reference to the vector and marks keep
    // pointers into its elements.
    std::vector<Outcome> outcomes(urls.size());
    auto mainThread = std::this_thread::get_id();
    // A plain int is enough as long as callbacks run on the main thread, which onMainThread
    // records.
    auto arrived = std::make_shared<int>(0);
    for (size_t i = 0; i < urls.size(); ++i) {
        // The loop drops its own reference at the end of each pass, so the mark dies with the last
        // copy of the callback and records the thread where that happened.
        auto mark = std::make_shared<ReleaseMark>();
        mark->releasedOn = &outcomes[i].releasedOn;
        host::HttpClient::Get().send(
            {urls[i], [&outcomes, i, mainThread, arrived, mark](const host::HttpResponse& r) {
                 Outcome& o = outcomes[i];
                 o.calls++;
                 o.onMainThread = std::this_thread::get_id() == mainThread;
                 o.order = (*arrived)++;
                 o.response = r;
             }});
    }
    // The callbacks refer to locals of this function, so it must not return before they have all
    // run.
    EXPECT_TRUE(PumpUntilIdle());
    return outcomes;
}

class HttpClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_.write("hello.txt", "hello world");
        dir_.write("big.bin", big_);
        dir_.write("sub/moved.txt", "moved here");
        ASSERT_TRUE(server_.start());
        host::HttpClient::Get().setConnectTimeout(1000);
        host::HttpClient::Get().setReadTimeout(2000);
    }

    TempDir dir_;
    // 300003 bytes in all; the different ending makes a body that lost its tail easy to tell
    // apart.
    std::string big_ = std::string(300000, 'b') + "end";
    // Takes its folder from dir_, so dir_ must be declared first; it is then also destroyed after
    // the server.
    HttpTestServer server_{dir_.path()};
};

TEST_F(HttpClientTest, EveryFaultModeInOrderOnceEachOnTheMainThread) {
    // In seconds, as the "no data for 1 seconds" texts below show. SetUp puts the longer limit
    // back for the next test.
    host::HttpClient::Get().setReadTimeout(1);
    // The server is started only to obtain a free port. Once it is gone at the end of the block
    // nothing listens there, so a connection is refused and the status stays 0.
    int refusedPort;
    {
        HttpTestServer closed(dir_.path());
        ASSERT_TRUE(closed.start());
        refusedPort = closed.port();
    }
    server_.setFault("/404", HttpFault::NotFound("<html>an error page</html>"));
    server_.setFault("/empty", HttpFault::EmptyOk());
    server_.setFault("/drop", HttpFault::DropMidBody(1000));
    server_.setFault("/stall", HttpFault::Stall(30, 100));
    server_.setFault("/stall-headers", HttpFault::StallHeaders(30));
    // The 300003 bytes take longer than the read timeout in total, so this passes only if the
    // limit is on silence and not on the whole transfer.
    server_.setFault("/slow", HttpFault::SlowBody(100000, 0.4));  // 1.2 s in all, never 1 s idle
    server_.setFault("/redirect", HttpFault::Redirect("/sub/moved.txt"));
    server_.setFault("/loop", HttpFault::Redirect("/loop"));
    server_.setFault("/500", HttpFault::WithStatus(500, "oops"));
    // These paths need a real file, so that the fault has a large body to cut, stall or slow down.
    dir_.write("drop", big_);
    dir_.write("stall", big_);
    dir_.write("stall-headers", big_);
    dir_.write("slow", big_);

    struct Case {
        std::string url;
        bool succeeded;
        long status;
        std::string body;  // expected body; "*" for the big file
    };
    // The order matters: the checks after the loop pick stall, stall-headers and loop by their
    // indexes 5, 6 and 9. A failed request delivers no body, even where the server sent some, as
    // for /404 and /drop. The status is the last one received, so it is 200 for /drop and 0 where
    // no headers came.
    const std::vector<Case> cases = {
        {server_.url("/hello.txt"), true, 200, "hello world"},
        {"http://127.0.0.1:" + std::to_string(refusedPort) + "/hello.txt", false, 0, ""},
        {server_.url("/404"), false, 404, ""},
        {server_.url("/empty"), true, 200, ""},
        {server_.url("/drop"), false, 200, ""},
        {server_.url("/stall"), false, 200, ""},
        {server_.url("/stall-headers"), false, 0, ""},
        {server_.url("/slow"), true, 200, "*"},
        {server_.url("/redirect"), true, 200, "moved here"},
        {server_.url("/loop"), false, 302, ""},
        {server_.url("/500"), false, 500, ""},
        {server_.url("/missing-file"), false, 404, ""},
        {server_.url("/big.bin"), true, 200, "*"},
    };
    std::vector<std::string> urls;
    for (const Case& c : cases)
        urls.push_back(c.url);
    std::vector<Outcome> outcomes = FetchAll(urls);

    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].url);
        const Outcome& o = outcomes[i];
        EXPECT_EQ(o.calls, 1);
        EXPECT_TRUE(o.onMainThread);
        // Arrival order equals sending order, so the quick requests at the end wait for the
        // stalled ones before them.
        EXPECT_EQ(o.order, int(i));
        EXPECT_EQ(o.releasedOn, std::this_thread::get_id());
        EXPECT_EQ(o.response.succeeded, cases[i].succeeded) << o.response.error;
        EXPECT_EQ(o.response.status, cases[i].status);
        EXPECT_EQ(Text(o.response.body), cases[i].body == "*" ? big_ : cases[i].body);
        EXPECT_EQ(o.response.error.empty(), cases[i].succeeded);
    }
    EXPECT_EQ(outcomes[5].response.error, "no data for 1 seconds");
    EXPECT_EQ(outcomes[6].response.error, "no data for 1 seconds");
    EXPECT_EQ(outcomes[9].response.error, "too many redirects");
    // The first request and five followed redirects; the sixth 302 is given up on.
    EXPECT_EQ(server_.requestCount("/loop"), 6);
}

// The library opened early from two threads while the first request is sent (each test runs in a
// process of its own, so the request meets the opening half done); later calls do nothing.
TEST_F(HttpClientTest, OpeningEarlyRacesTheFirstRequestSafely) {
    std::thread other([] { host::HttpClient::Prepare(); });
    host::HttpClient::Prepare();
    const std::vector<Outcome> outcomes = FetchAll({server_.url("/hello.txt")});
    other.join();
    host::HttpClient::Prepare();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].calls, 1);
    EXPECT_EQ(Text(outcomes[0].response.body), "hello world");
}

TEST_F(HttpClientTest, CallbacksMaySendTheNextRequestOfAChain) {
    std::vector<std::string> got;
    // The function refers to itself and is called again from callbacks, so it must live until the
    // pump below is done. left is captured by value, because the call that held it has returned by
    // then. next(3) sends with left 3, 2 and 1, then stops.
    std::function<void(int)> next = [&](int left) {
        host::HttpClient::Get().send({server_.url("/hello.txt"), [&, left](const host::HttpResponse& r) {
                                          got.push_back(Text(r.body));
                                          if (left > 1)
                                              next(left - 1);
                                      }});
    };
    next(3);
    // A request sent from inside a callback has to keep the client busy, or the pump would stop
    // after the first link of the chain.
    ASSERT_TRUE(PumpUntilIdle());
    EXPECT_EQ(got, std::vector<std::string>(3, "hello world"));
    EXPECT_EQ(server_.requestCount("/hello.txt"), 3);
}

TEST_F(HttpClientTest, AServerRestartedMidChainIsReachedAgain) {
    // Connections kept alive from before the stop are dead; the client must not fail on them.
    EXPECT_TRUE(FetchAll({server_.url("/hello.txt")})[0].response.succeeded);
    ASSERT_TRUE(server_.restart());
    EXPECT_TRUE(FetchAll({server_.url("/hello.txt")})[0].response.succeeded);
    // With nothing listening the request must end as a failure, and that failure must not keep the
    // client from reaching the server once it is started again.
    server_.stop();
    EXPECT_FALSE(FetchAll({server_.url("/hello.txt")})[0].response.succeeded);
    ASSERT_TRUE(server_.start());
    EXPECT_EQ(Text(FetchAll({server_.url("/hello.txt")})[0].response.body), "hello world");
}

TEST_F(HttpClientTest, ShutdownDropsQueuedRequestsWithoutCallbacks) {
    server_.setFault("/hello.txt", HttpFault::StallHeaders(30));
    int calls = 0;
    // What a callback holds is released on the thread that shut down, the one in flight included.
    struct Held {
        std::vector<std::thread::id>* releasedOn = nullptr;
        ~Held() {
            if (releasedOn)
                releasedOn->push_back(std::this_thread::get_id());
        }
    };
    std::vector<std::thread::id> releasedOn;
    for (int i = 0; i < 4; ++i) {
        auto held = std::make_shared<Held>();
        held->releasedOn = &releasedOn;
        host::HttpClient::Get().send(
            {server_.url("/hello.txt"), [&calls, held](const host::HttpResponse&) { calls++; }});
    }
    EXPECT_EQ(host::HttpClient::Get().pending(), 4u);
    ASSERT_TRUE(testing_support::PumpUntil([&] { return server_.requestCount("/hello.txt") > 0; }));
    host::HttpClient::Get().shutdown();
    EXPECT_EQ(host::HttpClient::Get().pending(), 0u);
    host::StepFrames(3);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(releasedOn, std::vector<std::thread::id>(4, std::this_thread::get_id()));

    // The client works again after a shutdown.
    server_.clearFaults();
    std::vector<Outcome> after = FetchAll({server_.url("/hello.txt")});
    EXPECT_EQ(after[0].calls, 1);
    EXPECT_EQ(Text(after[0].response.body), "hello world");
    EXPECT_EQ(calls, 0);
}

// HTTPS: the server's certificate and host name are always verified.
TEST_F(HttpClientTest, HttpsVerifiesCertificateAndHostName) {
    TestCertFiles good = MakeTestCert(dir_.path(), "good", "127.0.0.1");
    // Served from the same loopback address as the good one, but issued for another name.
    TestCertFiles wrongName = MakeTestCert(dir_.path(), "wrong", "other.example");
    ASSERT_FALSE(good.certFile.empty());
    ASSERT_FALSE(wrongName.certFile.empty());
    HttpTestServer tls(dir_.path(), HttpTls{good.certFile, good.keyFile});
    HttpTestServer misnamed(dir_.path(), HttpTls{wrongName.certFile, wrongName.keyFile});
    ASSERT_TRUE(tls.start());
    ASSERT_TRUE(misnamed.start());
    // One redirect leads from HTTPS down to plain HTTP, the other from HTTP up to HTTPS; only the
    // second may be followed.
    tls.setFault("/down", HttpFault::Redirect(server_.url("/hello.txt")));
    server_.setFault("/up", HttpFault::Redirect(tls.url("/sub/moved.txt")));

    // Without the test CA nothing verifies.
    host::HttpClient::Get().setCaFile(dir_.path() + "no-such-ca.pem");
    EXPECT_FALSE(FetchAll({tls.url("/hello.txt")})[0].response.succeeded);

    host::HttpClient::Get().setCaFile(good.caFile);
    std::vector<Outcome> o = FetchAll({tls.url("/hello.txt"), tls.url("/down"), server_.url("/up")});
    EXPECT_EQ(Text(o[0].response.body), "hello world");
    EXPECT_FALSE(o[1].response.succeeded);
    EXPECT_EQ(o[1].response.error, "redirect from https to another scheme refused");
    // The redirect was refused before the plain server was contacted, not after its answer came.
    EXPECT_EQ(server_.requestCount("/hello.txt"), 0);
    EXPECT_EQ(Text(o[2].response.body), "moved here");

    // Now the issuing CA is trusted, so the host name is the only thing left that can make the
    // request fail.
    host::HttpClient::Get().setCaFile(wrongName.caFile);
    o = FetchAll({misnamed.url("/hello.txt")});
    EXPECT_FALSE(o[0].response.succeeded);
    // The check belongs to the TLS handshake, so the server never gets to see a request.
    EXPECT_EQ(misnamed.requestCount("/hello.txt"), 0);
    host::HttpClient::Get().setCaFile("");
}

}  // namespace

namespace {

// Ends the process while requests wait in the queue and one is in flight: the exit must be clean,
// with no callback run into objects already destroyed.
void ExitWithRequestsQueued(const HttpTestServer& server) {
    static int calls = 0;
    for (int i = 0; i < 3; ++i) {
        host::HttpClient::Get().send({server.url("/hello.txt"), [](const host::HttpResponse&) { calls++; }});
    }
    if (!testing_support::PumpUntil([&] { return server.requestCount("/hello.txt") > 0; }))
        std::exit(4);
    host::StepFrames(1);
    std::exit(calls == 0 ? 0 : 3);
}

}  // namespace

TEST_F(HttpClientTest, ProcessEndWithRequestsQueuedIsClean) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing_support::StartDeathTestsUnderEmulator();
    server_.setFault("/hello.txt", HttpFault::StallHeaders(30));
    EXPECT_EXIT(ExitWithRequestsQueued(server_), ::testing::ExitedWithCode(0), "");
}

namespace {

// A body sent to a file on either path: whole, cut (its bytes so far, with the usual reason), or
// not a 2xx answer (the file left alone), and never in memory.
TEST_F(HttpClientTest, ABodyToAFileIsWrittenThereOnBothPaths) {
    TempDir out;
    for (bool concurrent : {false, true}) {
        SCOPED_TRACE(concurrent ? "concurrent" : "serial");
        server_.setFault("/big.bin", HttpFault::DropMidBody(1000).Times(1));
        struct Case {
            const char* path;
            bool succeeded;
            size_t fileBytes;
            std::string file;  // what the file holds afterwards
        } cases[] = {
            {"/big.bin", false, 1000, big_.substr(0, 1000)},
            {"/big.bin", true, big_.size(), big_},
            {"/missing.txt", false, 0, "left alone"},
        };
        for (const Case& c : cases) {
            const std::string file = out.write("body", "left alone");
            host::HttpOptions options;
            options.bodyFile = file;
            host::HttpResponse got;
            int calls = 0;
            host::HttpRequest request{server_.url(c.path), [&](const host::HttpResponse& r) {
                                          got = r;
                                          ++calls;
                                      }};
            if (concurrent)
                host::HttpClient::Get().sendConcurrent(std::move(request), options);
            else
                host::HttpClient::Get().send(std::move(request), options);
            ASSERT_TRUE(PumpUntilIdle());
            ASSERT_EQ(calls, 1);
            EXPECT_EQ(got.succeeded, c.succeeded) << c.path;
            EXPECT_EQ(got.fileBytes, c.fileBytes) << c.path;
            EXPECT_TRUE(got.body.empty());
            EXPECT_TRUE(got.cutBody.empty());
            EXPECT_EQ(out.read("body"), c.file) << c.path;
            if (c.fileBytes == 1000) {
                EXPECT_EQ(got.reason, "body cut at 1000 of " + std::to_string(big_.size()) + " bytes");
            }
        }
    }
    // A file that cannot be made fails the request and says why.
    host::HttpOptions options;
    options.bodyFile = out.path() + "no/such/folder/body";
    host::HttpResponse got;
    host::HttpClient::Get().send({server_.url("/hello.txt"), [&](const host::HttpResponse& r) { got = r; }},
                                 options);
    ASSERT_TRUE(PumpUntilIdle());
    EXPECT_FALSE(got.succeeded);
    EXPECT_EQ(got.fileError, "No such file or directory");
    EXPECT_EQ(got.reason, "cannot write " + options.bodyFile + ": No such file or directory");
}

// maxBytes on both paths, to memory and to a file: a body announced longer is refused before its
// first byte (the file is never made), one that runs on is cut at the bound, and neither leaves a
// part to resume from; a body within the bound is taken whole. A deadline already passed ends the
// request as such.
TEST_F(HttpClientTest, ABoundedBodyIsRefusedPastItsBoundAndADeadlineEndsTheRequest) {
    TempDir out;
    server_.setFault("/endless", HttpFault::Endless());
    server_.setFault("/announced", HttpFault::Endless(1ull << 32));
    struct Case {
        const char* path;
        unsigned long long maxBytes;
        bool overLimit;
        bool announced;  // its length is sent ahead
    } cases[] = {
        {"/endless", 100000, true, false},
        {"/announced", 100000, true, true},
        {"/big.bin", 300003, false, true},
        {"/big.bin", 300002, true, true},
    };
    for (const bool concurrent : {false, true}) {
        for (const bool toFile : {false, true}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.maxBytes) +
                             (concurrent ? " concurrent" : "") + (toFile ? " to a file" : ""));
                std::filesystem::remove(out.path() + "body");
                host::HttpOptions options;
                options.maxBytes = c.maxBytes;
                if (toFile)
                    options.bodyFile = out.path() + "body";
                host::HttpResponse got;
                host::HttpRequest request{server_.url(c.path), [&](const host::HttpResponse& r) { got = r; }};
                if (concurrent)
                    host::HttpClient::Get().sendConcurrent(std::move(request), options);
                else
                    host::HttpClient::Get().send(std::move(request), options);
                ASSERT_TRUE(PumpUntilIdle());
                EXPECT_EQ(got.overLimit, c.overLimit);
                EXPECT_EQ(got.succeeded, !c.overLimit);
                EXPECT_TRUE(got.cutBody.empty());
                if (c.overLimit) {
                    EXPECT_EQ(got.reason, "body past " + std::to_string(c.maxBytes) + " bytes");
                    EXPECT_TRUE(got.body.empty());
                    EXPECT_EQ(got.fileBytes, 0u);
                    std::error_code ec;
                    const auto size = std::filesystem::file_size(out.path() + "body", ec);
                    // Never made when the length announced too much; never past the bound.
                    if (c.announced) {
                        EXPECT_TRUE(ec);
                    } else if (toFile) {
                        EXPECT_LE(size, c.maxBytes);
                    }
                } else {
                    EXPECT_EQ(toFile ? out.read("body") : Text(got.body), big_);
                }
            }
        }
    }
    host::HttpOptions options;
    options.deadline = host::Clock::Get().now() - 1;
    host::HttpResponse got;
    host::HttpClient::Get().send({server_.url("/endless"), [&](const host::HttpResponse& r) { got = r; }},
                                 options);
    ASSERT_TRUE(PumpUntilIdle());
    EXPECT_TRUE(got.pastDeadline);
    EXPECT_FALSE(got.succeeded);
    EXPECT_EQ(got.reason, "deadline passed");
}

}  // namespace
