// The HTTP client's concurrent path against real loopback servers: its bound on requests in
// flight, its lanes and their responses taken within a frame, a shutdown in the middle of them,
// the one-at-a-time queue beside it, and the reason a failed request gives for a time-out, an
// unknown host and a body without a length.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HttpWaits.h"
#include "platform/http/HttpClient.h"
#include "simulator/core/FrameStepper.h"
#include "support/Frames.h"
#include "support/HttpTestServer.h"
#include "support/RawHttpServer.h"
#include "support/TestSupport.h"

using testing_support::HttpFault;
using testing_support::HttpTestServer;
using testing_support::RawHttpServer;
using testing_support::TempDir;

namespace {

// Ends only when the connection closes: the client cannot finish before the server has closed.
const std::string kUntilClose = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil close";

struct Result {
    int calls = 0;
    int order = -1;
    host::HttpResponse response;
};

using http_test::PumpUntilIdle;
using http_test::Text;

class ConcurrentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        host::HttpClient::Get().setConnectTimeout(1000);
        host::HttpClient::Get().setReadTimeout(2000);
    }
    void TearDown() override { EXPECT_TRUE(PumpUntilIdle()); }

    // Sends on either path; the callback records its call and its place in arrival order.
    void fetch(bool concurrent, const std::string& url, Result& result, host::HttpOptions options = {}) {
        host::HttpRequest request{url, [&result, this](const host::HttpResponse& r) {
                                      result.calls++;
                                      result.order = arrived_++;
                                      result.response = r;
                                  }};
        if (concurrent)
            host::HttpClient::Get().sendConcurrent(std::move(request), std::move(options));
        else
            host::HttpClient::Get().send(std::move(request), std::move(options));
    }

    int arrived_ = 0;
};

TEST_F(ConcurrentTest, RequestsInFlightNeverExceedTheBound) {
    RawHttpServer server(kUntilClose, 0.4);
    ASSERT_TRUE(server.start());
    const size_t count = host::HttpClient::kMaxConcurrent + 12;
    std::vector<Result> results(count);
    for (size_t i = 0; i < count; ++i)
        fetch(true, server.url("/f" + std::to_string(i)), results[i]);
    ASSERT_TRUE(PumpUntilIdle());
    for (const Result& r : results) {
        EXPECT_EQ(r.calls, 1);
        EXPECT_EQ(Text(r.response.body), "until close") << r.response.error;
    }
    EXPECT_EQ(server.requests(), int(count));
    EXPECT_LE(server.maxOpen(), int(host::HttpClient::kMaxConcurrent));
    // The bound is used, not just respected: far more than one request was in flight.
    EXPECT_GE(server.maxOpen(), int(host::HttpClient::kMaxConcurrent) / 2);
}

TEST_F(ConcurrentTest, ALaneKeepsItsLimitAndRefillsWithoutFrames) {
    // Two lanes at once, each against its own server, with limits of 2 and 3.
    RawHttpServer first(kUntilClose, 0.1), second(kUntilClose, 0.1);
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    std::vector<Result> results(16);
    for (size_t i = 0; i < results.size(); ++i) {
        host::HttpOptions options;
        options.lane = i % 2 ? "second" : "first";
        options.laneLimit = i % 2 ? 3 : 2;
        RawHttpServer& server = i % 2 ? second : first;
        fetch(true, server.url("/f" + std::to_string(i)), results[i], options);
    }
    // No frame runs while the network thread works through both lanes: a slot that ends is
    // refilled from its lane's queue at once.
    ASSERT_TRUE(
        testing_support::WaitUntil([&] { return first.requests() == 8 && second.requests() == 8; }, 30));
    ASSERT_TRUE(PumpUntilIdle());
    for (const Result& r : results) {
        EXPECT_EQ(r.calls, 1);
        EXPECT_EQ(Text(r.response.body), "until close") << r.response.error;
    }
    EXPECT_EQ(first.maxOpen(), 2);
    EXPECT_EQ(second.maxOpen(), 3);
}

TEST_F(ConcurrentTest, ALanesResponsesCanBeTakenWithinTheFrameAndRunOnce) {
    RawHttpServer server(kUntilClose);
    ASSERT_TRUE(server.start());
    std::vector<Result> results(6);
    Result other;
    host::HttpOptions options;
    options.lane = "taken early";
    options.laneLimit = 2;
    for (size_t i = 0; i < results.size(); ++i)
        fetch(true, server.url("/f" + std::to_string(i)), results[i], options);
    // Another lane's response and one without a lane are left to the frame.
    host::HttpOptions elsewhere;
    elsewhere.lane = "elsewhere";
    Result laneless;
    fetch(true, server.url("/other"), other, elsewhere);
    fetch(true, server.url("/laneless"), laneless);
    // No frame runs: every response of the lane comes through the waits alone. The wait is a cap
    // only; each returns as soon as one response is there.
    size_t taken = 0;
    for (int round = 0; round < 100 && taken < results.size(); ++round)
        taken += host::HttpClient::Get().deliverLane("taken early", 30);
    EXPECT_EQ(taken, results.size());
    for (const Result& r : results) {
        EXPECT_EQ(r.calls, 1);
        EXPECT_EQ(Text(r.response.body), "until close") << r.response.error;
    }
    EXPECT_EQ(other.calls, 0);
    EXPECT_EQ(laneless.calls, 0);
    // Nothing outstanding on the lane: no wait, nothing run.
    EXPECT_EQ(host::HttpClient::Get().deliverLane("taken early", 30), 0u);
    EXPECT_EQ(host::HttpClient::Get().deliverLane("never used", 30), 0u);
    // The frames deliver the rest and run none of the lane's callbacks a second time.
    ASSERT_TRUE(PumpUntilIdle());
    for (const Result& r : results)
        EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(other.calls, 1);
    EXPECT_EQ(laneless.calls, 1);
}

// The hook sees each response on the network thread, before the frames run its callback, and may
// send the next request from there: a chain of requests runs to its end without a frame.
TEST_F(ConcurrentTest, TheArrivedHookRunsOnTheNetworkThreadBeforeTheCallbackAndMaySend) {
    RawHttpServer server(kUntilClose);
    ASSERT_TRUE(server.start());
    constexpr int kChain = 4;
    struct Seen {
        std::mutex mutex;
        std::vector<std::string> bodies;
        bool onTestThread = false;
    };
    auto seen = std::make_shared<Seen>();
    const std::thread::id testThread = std::this_thread::get_id();
    std::vector<Result> results(kChain);
    std::vector<size_t> hooksBeforeCallback(kChain, 0);
    std::function<void(int)> send = [&](int i) {
        host::HttpOptions options;
        options.lane = "hooked";
        options.laneLimit = 1;
        options.arrived = [&, seen, i](const host::HttpResponse& r) {
            {
                std::lock_guard<std::mutex> lock(seen->mutex);
                seen->bodies.push_back(Text(r.body));
                seen->onTestThread = seen->onTestThread || std::this_thread::get_id() == testThread;
            }
            if (i + 1 < kChain)
                send(i + 1);
        };
        host::HttpRequest request{server.url("/f" + std::to_string(i)),
                                  [&, seen, i](const host::HttpResponse& r) {
                                      std::lock_guard<std::mutex> lock(seen->mutex);
                                      hooksBeforeCallback[size_t(i)] = seen->bodies.size();
                                      results[size_t(i)].calls++;
                                      results[size_t(i)].response = r;
                                  }};
        host::HttpClient::Get().sendConcurrent(std::move(request), std::move(options));
    };
    send(0);
    ASSERT_TRUE(testing_support::WaitUntil([&] {
        std::lock_guard<std::mutex> lock(seen->mutex);
        return seen->bodies.size() == size_t(kChain);
    }));
    EXPECT_EQ(server.requests(), kChain) << "every request went out without a frame";
    ASSERT_TRUE(PumpUntilIdle());
    std::lock_guard<std::mutex> lock(seen->mutex);
    EXPECT_FALSE(seen->onTestThread);
    for (int i = 0; i < kChain; ++i) {
        EXPECT_EQ(seen->bodies[size_t(i)], "until close");
        EXPECT_EQ(results[size_t(i)].calls, 1);
        EXPECT_GT(hooksBeforeCallback[size_t(i)], size_t(i)) << "the hook of request " << i << " ran first";
    }
}

TEST_F(ConcurrentTest, ShutdownCancelsRequestsInFlightWithoutCallbacks) {
    RawHttpServer silent("", 0, false);
    ASSERT_TRUE(silent.start());
    struct Held {
        std::vector<std::thread::id>* releasedOn = nullptr;
        ~Held() { releasedOn->push_back(std::this_thread::get_id()); }
    };
    std::vector<std::thread::id> releasedOn;
    int calls = 0;
    // Five in flight, and three of a lane of one, two of which wait in the queue.
    for (int i = 0; i < 8; ++i) {
        auto held = std::make_shared<Held>();
        held->releasedOn = &releasedOn;
        host::HttpOptions options;
        if (i >= 5) {
            options.lane = "one at a time";
            options.laneLimit = 1;
        }
        host::HttpClient::Get().sendConcurrent(
            {silent.url("/wait"), [&calls, held](const host::HttpResponse&) { calls++; }}, options);
    }
    ASSERT_TRUE(testing_support::PumpUntil([&] { return silent.requests() == 6; }));
    EXPECT_EQ(host::HttpClient::Get().pending(), 8u);
    host::HttpClient::Get().shutdown();
    EXPECT_EQ(host::HttpClient::Get().pending(), 0u);
    EXPECT_EQ(host::HttpClient::Get().transferring(), 0u);
    host::StepFrames(3);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(silent.requests(), 6);
    EXPECT_EQ(releasedOn, std::vector<std::thread::id>(8, std::this_thread::get_id()));

    // The concurrent path works again after a shutdown.
    RawHttpServer answering(kUntilClose);
    ASSERT_TRUE(answering.start());
    Result after;
    fetch(true, answering.url("/again"), after);
    ASSERT_TRUE(PumpUntilIdle());
    EXPECT_EQ(after.calls, 1);
    EXPECT_EQ(Text(after.response.body), "until close");
    EXPECT_EQ(calls, 0);
}

TEST_F(ConcurrentTest, TheQueueKeepsItsOrderWhileConcurrentRequestsRun) {
    TempDir dir;
    HttpTestServer files(dir.path());
    for (int i = 0; i < 6; ++i)
        dir.write("q" + std::to_string(i), "queued " + std::to_string(i));
    // Queued requests that answer at uneven speeds still complete in the order sent.
    files.setFault("/q1", HttpFault::StallHeaders(0.3));
    files.setFault("/q4", HttpFault::SlowBody(2, 0.05));
    ASSERT_TRUE(files.start());
    RawHttpServer slow(kUntilClose, 0.2);
    ASSERT_TRUE(slow.start());

    std::vector<Result> queued(6), concurrent(12);
    for (int i = 0; i < 6; ++i) {
        fetch(true, slow.url("/c" + std::to_string(2 * i)), concurrent[2 * i]);
        fetch(false, files.url("/q" + std::to_string(i)), queued[i]);
        fetch(true, slow.url("/c" + std::to_string(2 * i + 1)), concurrent[2 * i + 1]);
    }
    ASSERT_TRUE(PumpUntilIdle());
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(queued[i].calls, 1);
        EXPECT_EQ(Text(queued[i].response.body), "queued " + std::to_string(i));
        if (i > 0) {
            EXPECT_GT(queued[i].order, queued[i - 1].order);
        }
    }
    for (const Result& r : concurrent) {
        EXPECT_EQ(r.calls, 1);
        EXPECT_TRUE(r.response.succeeded) << r.response.error;
    }
    // The queue keeps one request in flight at its server.
    EXPECT_EQ(files.maxInFlight(), 1);
}

TEST_F(ConcurrentTest, FailedRequestsSayWhyOnBothPaths) {
    host::HttpClient::Get().setReadTimeout(1);
    RawHttpServer silent("", 0, false);
    ASSERT_TRUE(silent.start());
    RawHttpServer unsized("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nno length here");
    ASSERT_TRUE(unsized.start());

    struct Case {
        std::string url;
        bool requireLength;
        std::string reason;  // "" for a success
        std::string body;
    };
    const std::vector<Case> cases = {
        {silent.url("/never"), false, "time-out after 1 s", ""},
        // The reserved domain never resolves: no network is needed to be told so.
        {"http://exshell-test.invalid/x", false, "host not found", ""},
        {unsized.url("/a"), true, "body without Content-Length or chunking refused", ""},
        {unsized.url("/b"), false, "", "no length here"},
    };
    for (bool concurrent : {false, true}) {
        std::vector<Result> results(cases.size());
        for (size_t i = 0; i < cases.size(); ++i) {
            host::HttpOptions options;
            options.requireLength = cases[i].requireLength;
            fetch(concurrent, cases[i].url, results[i], options);
        }
        ASSERT_TRUE(PumpUntilIdle());
        for (size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].url + (concurrent ? " concurrent" : " queued"));
            EXPECT_EQ(results[i].calls, 1);
            EXPECT_EQ(results[i].response.reason, cases[i].reason);
            EXPECT_EQ(results[i].response.succeeded, cases[i].reason.empty());
            EXPECT_EQ(Text(results[i].response.body), cases[i].body);
        }
    }
}

}  // namespace
