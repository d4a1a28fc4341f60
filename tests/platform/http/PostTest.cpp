// The HTTP client's POST and its background requests, against a real loopback server that reads
// the posted bodies: the bytes and their type arrive, a redirect of a POST is not followed, and a
// background request is never counted as transferring while an ordinary one is.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "HttpWaits.h"
#include "platform/http/HttpClient.h"

namespace {

using http_test::PumpUntilIdle;
using http_test::Text;

class Collector {
  public:
    Collector() {
        server_.Post("/take", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex_);
            bodies_.push_back(req.body);
            types_.push_back(req.get_header_value("Content-Type"));
            res.set_content("stored", "text/plain");
        });
        server_.Post("/moved", [](const httplib::Request&, httplib::Response& res) {
            res.status = 307;
            res.set_header("Location", "/take");
        });
        server_.Post("/hold", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock<std::mutex> lock(mutex_);
            held_++;
            wake_.wait(lock, [this] { return released_; });
            res.set_content("late", "text/plain");
        });
        // Each answer closes its connection, so stopping never waits out a kept-alive one.
        server_.set_keep_alive_max_count(1);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // The socket already listens, so a request sent now waits in its queue.
        while (!server_.is_running())
            std::this_thread::yield();
    }
    ~Collector() {
        release();
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        wake_.notify_all();
    }
    int held() {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_;
    }
    std::vector<std::string> bodies() {
        std::lock_guard<std::mutex> lock(mutex_);
        return bodies_;
    }
    std::vector<std::string> types() {
        std::lock_guard<std::mutex> lock(mutex_);
        return types_;
    }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool released_ = false;
    int held_ = 0;
    std::vector<std::string> bodies_, types_;
};

host::HttpOptions Post(const std::string& body, bool background = false) {
    host::HttpOptions options;
    options.postBody = body;
    options.headers = {"Content-Type: application/json"};
    options.background = background;
    return options;
}

TEST(HttpPost, PostsTheBodyOnBothPathsAndRefusesToFollowARedirect) {
    Collector collector;
    const std::string body = R"({"v":1,"text":")" + std::string(5000, 'x') + "\"}";
    std::vector<host::HttpResponse> got(3);
    host::HttpClient& client = host::HttpClient::Get();
    client.send({collector.url("/take"), [&](const host::HttpResponse& r) { got[0] = r; }}, Post(body));
    client.sendConcurrent({collector.url("/take"), [&](const host::HttpResponse& r) { got[1] = r; }},
                          Post("{}"));
    client.send({collector.url("/moved"), [&](const host::HttpResponse& r) { got[2] = r; }},
                Post("{\"a\":1}"));
    ASSERT_TRUE(PumpUntilIdle());
    EXPECT_TRUE(got[0].succeeded) << got[0].reason;
    EXPECT_EQ(Text(got[0].body), "stored");
    EXPECT_TRUE(got[1].succeeded) << got[1].reason;
    EXPECT_FALSE(got[2].succeeded);
    EXPECT_EQ(got[2].status, 307);
    EXPECT_EQ(got[2].reason, "redirect of a POST refused");
    std::vector<std::string> bodies = collector.bodies();
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ(bodies, (std::vector<std::string>{body, "{}"})) << "the redirect's target never got its body";
    for (const std::string& type : collector.types())
        EXPECT_EQ(type, "application/json");

    // Without a body it is still a GET.
    host::HttpResponse get;
    client.send({collector.url("/take"), [&](const host::HttpResponse& r) { get = r; }});
    ASSERT_TRUE(PumpUntilIdle());
    EXPECT_EQ(get.status, 404) << "the collector only takes POSTs";
}

TEST(HttpPost, ABackgroundRequestIsNotCountedAsTransferring) {
    for (bool background : {false, true}) {
        SCOPED_TRACE(background ? "background" : "ordinary");
        Collector collector;
        bool answered = false;
        host::HttpClient::Get().sendConcurrent(
            {collector.url("/hold"), [&](const host::HttpResponse& r) { answered = r.succeeded; }},
            Post("{}", background));
        ASSERT_TRUE(testing_support::WaitUntil([&] { return collector.held() == 1; }));
        EXPECT_EQ(host::HttpClient::Get().pending(), 1u);
        EXPECT_EQ(host::HttpClient::Get().transferring(), background ? 0u : 1u);
        collector.release();
        ASSERT_TRUE(PumpUntilIdle());
        EXPECT_TRUE(answered);
        EXPECT_EQ(host::HttpClient::Get().transferring(), 0u);
    }
}

}  // namespace
