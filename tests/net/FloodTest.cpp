// The game connection under a server that sends faster than the script reads, a peer that stops
// reading during a send, and the send watchdog across one slow frame: real game server on
// loopback, the real receive thread, virtual-time frames.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "GameServer.h"
#include "NetTestSupport.h"
#include "bridge/ExLuaC.h"
#include "bridge/LuaSocketCall.h"
#include "net/ExSocket.h"
#include "net/Frame.h"
#include "platform/core/Clock.h"
#include "platform/core/FrameLoop.h"
#include "simulator/core/FrameStepper.h"
#include "simulator/log/LogCapture.h"
#include "support/Frames.h"
#include "support/LuaRun.h"
#include "support/hooks/TestHooks.h"

namespace {

using testing_support::PumpUntil;
using testing_support::WaitUntil;
using Seconds = std::chrono::duration<double>;

// One receive can add a whole frame plus what one read chunk holds beyond the bound.
constexpr size_t kOvershoot = 128 * 1024;

std::string Numbered(size_t n, size_t size) {
    std::string text = std::to_string(n);
    text.resize(size, '.');
    return text;
}

// A server thread that writes numbered frames of `payloadSize` bytes, `perWrite` at a time,
// until `total` frames went out or it is stopped.
class Flood {
  public:
    Flood(gameserver::GameServer& server, size_t total, size_t payloadSize, size_t perWrite = 256)
        : thread_([this, &server, total, payloadSize, perWrite] {
              for (size_t next = 0; next < total && !stop_.load();) {
                  std::vector<uint8_t> bytes;
                  for (size_t i = 0; i < perWrite && next < total; ++i, ++next) {
                      std::string p = Numbered(next, payloadSize);
                      std::vector<uint8_t> frame = wire_frame::Build(p.data(), p.size());
                      bytes.insert(bytes.end(), frame.begin(), frame.end());
                  }
                  server.pushRaw(bytes);
              }
              done_.store(true);
          }) {}
    // The connection must be closed first when the peer has stopped reading.
    ~Flood() {
        stop_.store(true);
        thread_.join();
    }
    bool done() const { return done_.load(); }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

class Flooded : public ::testing::Test {
  protected:
    void TearDown() override {
        socket_->close();
        flood_.reset();
        testing_support::ResetEngine();
    }
    void Start(gameserver::Options options = {}) {
        options.keepPayloads = false;
        server_.reset(new gameserver::GameServer(options));
        std::string why;
        ASSERT_TRUE(server_->start(&why)) << why;
        ASSERT_TRUE(socket_->connect(server_->address(), [this](const int& code, const std::string& data) {
            if (code == 0)
                got_.push_back(data);
            else
                reports_.push_back(data);
            if (onPayload_)
                onPayload_();
        }));
        ASSERT_TRUE(WaitUntil([&] { return server_->openConnections() == 1; }));
    }
    // One frame long enough for one delivery tick.
    void Tick() { host::FrameLoop::Get().frame(0.1f); }

    std::unique_ptr<ExSocket> socket_ = std::make_unique<ExSocket>();
    std::unique_ptr<gameserver::GameServer> server_;
    std::unique_ptr<Flood> flood_;
    std::vector<std::string> got_;
    std::vector<std::string> reports_;
    std::function<void()> onPayload_;
};

TEST_F(Flooded, APassDeliversOnlyWhatWasQueuedWhenItBegan) {
    Start();
    for (const char* p : {"a", "b", "c"})
        server_->pushPayload(p);
    ASSERT_TRUE(WaitUntil([&] { return socket_->queuedCount() == 3; }));
    // A payload that arrives while the pass runs waits for the next tick.
    onPayload_ = [&] {
        if (got_.size() == 1) {
            server_->pushPayload("d");
            ASSERT_TRUE(WaitUntil([&] { return socket_->queuedCount() == 3; }));
        }
    };
    Tick();
    EXPECT_EQ(got_, (std::vector<std::string>{"a", "b", "c"}));
    Tick();
    EXPECT_EQ(got_, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(Flooded, ASpentPassBudgetLeavesTheRestForTheNextTick) {
    Start();
    socket_->setPassBudget(0);  // at least one payload a pass, and no more
    for (const char* p : {"a", "b", "c"})
        server_->pushPayload(p);
    server_->closeConnections();
    // The receive thread marks the end after its last payload; the ticks below must see both.
    ASSERT_TRUE(WaitUntil([&] { return socket_->receiveEnded() && socket_->queuedCount() == 3; }));
    std::vector<size_t> perTick;
    for (int i = 0; i < 4; ++i) {
        Tick();
        perTick.push_back(got_.size());
    }
    EXPECT_EQ(perTick, (std::vector<size_t>{1, 2, 3, 3}));
    EXPECT_EQ(got_, (std::vector<std::string>{"a", "b", "c"}));
    // The end is reported after every payload that came before it.
    EXPECT_EQ(reports_, (std::vector<std::string>{"recv error"}));
}

TEST_F(Flooded, AFullQueueStopsTheReceiveThreadAndNothingIsLostOrReordered) {
    Start();
    // Far more than the queue and the loopback buffers hold together.
    const size_t total = 160000, size = 200;
    flood_.reset(new Flood(*server_, total, size));
    ASSERT_TRUE(WaitUntil([&] { return socket_->receivePaused() || flood_->done(); }, 30));
    EXPECT_TRUE(socket_->receivePaused());
    EXPECT_FALSE(flood_->done()) << "the whole flood went into the queue";
    EXPECT_LE(socket_->queuedBytes(), ExSocket::kMaxQueuedBytes + kOvershoot);

    size_t largest = 0;
    onPayload_ = [&] { largest = std::max(largest, socket_->queuedBytes()); };
    ASSERT_TRUE(PumpUntil([&] { return got_.size() >= total; }, 120, 0.1f)) << got_.size();
    EXPECT_LE(largest, ExSocket::kMaxQueuedBytes + kOvershoot);
    size_t wrong = 0;
    for (size_t i = 0; i < got_.size(); ++i)
        wrong += got_[i] != Numbered(i, size);
    EXPECT_EQ(wrong, 0u);
    EXPECT_TRUE(reports_.empty());
    EXPECT_TRUE(socket_->isConnected());
}

TEST_F(Flooded, EndingTheConnectionWhileTheReceiveThreadWaitsForRoomIsPrompt) {
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "closed");
        Start();
        flood_.reset(new Flood(*server_, 1000000000, 200));
        ASSERT_TRUE(WaitUntil([&] { return socket_->receivePaused(); }, 30));
        auto start = std::chrono::steady_clock::now();
        if (destroy) {
            socket_.reset();
            // Its tick is still scheduled with the old object.
            testing_support::ResetEngine();
            socket_ = std::make_unique<ExSocket>();
        } else {
            socket_->close();
        }
        EXPECT_LT(Seconds(std::chrono::steady_clock::now() - start).count(), 1.0);
        flood_.reset();
        EXPECT_EQ(socket_->queuedCount(), 0u);
    }
}

// The peer takes part of a frame and then nothing more: the whole send is bounded by the limit,
// whatever the socket's own send time-out. Real seconds: the send blocks the main thread on the
// socket, where no engine clock reaches; the limits are kept short.
TEST_F(Flooded, ASendToAPeerThatStopsReadingEndsAtItsLimit) {
    struct Case {
        float socketTimeout;
        double limit;
    } cases[] = {{0.3f, 0.6}, {1.0f, 0.4}};
    for (const auto& c : cases) {
        SCOPED_TRACE("time-out " + std::to_string(c.socketTimeout) + " limit " + std::to_string(c.limit));
        gameserver::Options options;
        options.noRead = true;
        Start(options);
        ASSERT_TRUE(socket_->setTimeout(c.socketTimeout, Kiv::SHT_Write));
        socket_->setSendStallLimit(c.limit);
        host::LogCapture capture;
        std::string block(60000, 'w');
        double failedAfter = -1;
        for (int i = 0; i < 2000 && failedAfter < 0; ++i) {
            auto start = std::chrono::steady_clock::now();
            bool sent = socket_->send(block.size(), block.data());
            double took = Seconds(std::chrono::steady_clock::now() - start).count();
            if (!sent)
                failedAfter = took;
            else
                ASSERT_LT(took, c.limit) << "send " << i;
        }
        ASSERT_GE(failedAfter, 0);
        EXPECT_GE(failedAfter, c.limit - 0.01);
        EXPECT_LT(failedAfter, c.limit + 0.2);
        char line[64];
        std::snprintf(line, sizeof line, "send made no progress for %.1f s, giving up", c.limit);
        EXPECT_TRUE(capture.contains(line));
        socket_->close();
        server_.reset();
    }
}

// The send watchdog from a real Lua script.
class SlowFrames : public ::testing::Test {
  protected:
    void SetUp() override {
        ExLuaC::Get()->initialize();
        testing_support::RunLua(R"(
events = {}
function ExCallLua(message) events[#events + 1] = message end
)");
        testing_support::RunLua("ExCallC('@S,close')");
        testing_support::ResetEngine();
        host::TestHooks::ResetSocketCommands();
    }
    void TearDown() override {
        testing_support::RunLua("ExCallC('@S,close')");
        testing_support::ResetEngine();
    }
    int EventCount() { return std::stoi(testing_support::RunLua("return tostring(#events)")); }
    // Runs frames until the wall-clock second has just turned, so whole-second times line up.
    void AlignToWallSecond() {
        int64_t start = host::Clock::Get().wallSeconds();
        while (host::Clock::Get().wallSeconds() == start)
            host::FrameLoop::Get().frame(0.01f);
    }
};

TEST_F(SlowFrames, OneSlowFrameDoesNotAgeASendButRealSilenceStillBreaks) {
    gameserver::Options silent;
    silent.silent = true;
    gameserver::GameServer server(silent);
    ASSERT_TRUE(server.start());
    EXPECT_EQ(testing_support::RunLua("return ExCallC('@S,connect," + server.address() + "')"), "");
    AlignToWallSecond();
    double sentAt = host::Clock::Get().now();
    EXPECT_EQ(testing_support::RunLua("return ExCallC('@S,send,anyone')"), "");
    // What the real-time driver does after a delivery pass that held the main thread for 19 s.
    host::FrameLoop::Get().frame(19.0f);
    host::AdvanceSeconds(2.0, 0.01f);
    EXPECT_EQ(EventCount(), 0);
    EXPECT_TRUE(socket_commands::Connection().isConnected());

    // The slow frame counted a quarter second; from then on every frame counts in full.
    while (EventCount() == 0 && host::Clock::Get().now() - sentAt < 40)
        host::FrameLoop::Get().frame(0.01f);
    ASSERT_EQ(EventCount(), 1);
    EXPECT_EQ(testing_support::RunLua("return events[1]"), "%40S,break,recv+error");
    double counted = host::Clock::Get().now() - sentAt - (19.0 - 0.25);
    EXPECT_GE(counted, 11.0 - 0.02);
    EXPECT_LE(counted, 12.0 + 0.3);
}

}  // namespace
