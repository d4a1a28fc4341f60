// The framed game connection against the real game server on loopback, with the real receive
// thread and the engine's delivery tick.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "GameServer.h"
#include "NetTestSupport.h"
#include "net/ExCoder.h"
#include "net/ExSocket.h"
#include "net/Frame.h"
#include "platform/core/Clock.h"
#include "platform/core/Scheduler.h"
#include "platform/scene/SceneManager.h"
#include "simulator/core/FrameStepper.h"
#include "simulator/log/LogCapture.h"
#include "support/Frames.h"

namespace {

using nettest::Event;
using testing_support::PumpUntil;
using testing_support::WaitUntil;
using Bytes = std::vector<uint8_t>;
using Pairs = std::vector<std::pair<int, std::string>>;

Bytes F(const std::string& s) {
    return wire_frame::Build(s.data(), s.size());
}

// Joins frames into one buffer so that a single pushRaw hands them to the server together.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Asks the scheduler, not the socket, whether the delivery tick is registered; the tick is keyed
// by this name with the scene manager as its target.
bool TickScheduled() {
    return host::Scheduler::Get().isScheduled("SOCKET_SCH", &host::SceneManager::Get());
}

class Connection : public ::testing::Test {
  protected:
    // Closes the socket while the recorder's targets are still alive. socket_ is declared first
    // and so destroyed last, after events_ and onEvent_, which its callback uses through `this`.
    void TearDown() override {
        socket_.close();
        testing_support::ResetEngine();
    }

    // Starts a game server with the options and connects to it.
    void Start(gameserver::Options options = {}) {
        server_.reset(new gameserver::GameServer(options));
        std::string why;
        ASSERT_TRUE(server_->start(&why)) << why;
        ASSERT_TRUE(socket_.connect(server_->address(), Recorder()));
        ASSERT_TRUE(WaitUntil([&] { return server_->openConnections() == 1; }));
    }
    ExSocket::Callback Recorder() {
        return [this](const int& code, const std::string& data) {
            events_.push_back({code, data, host::Clock::Get().now()});
            if (onEvent_)
                onEvent_(code, data);
        };
    }
    bool Send(const std::string& payload) { return socket_.send(payload.size(), payload.data()); }
    // Runs frames until `count` events arrived, then a few more ticks to show nothing else comes.
    void PumpEvents(size_t count) {
        EXPECT_TRUE(PumpUntil([&] { return events_.size() >= count; })) << events_.size() << " events";
        host::AdvanceSeconds(0.35);
    }

    ExSocket socket_;
    std::unique_ptr<gameserver::GameServer> server_;
    std::vector<Event> events_;
    std::function<void(int, const std::string&)> onEvent_;
};

TEST_F(Connection, EchoRoundTripLogsConnectAndClose) {
    // Must exist before Start, or the lines logged while connecting would be missed.
    host::LogCapture capture;
    Start();
    EXPECT_TRUE(socket_.isConnected());
    EXPECT_TRUE(TickScheduled());
    // The explicit length keeps both zero bytes; built from the literal alone, the string would
    // end at the first one and be empty.
    std::string binary("\0a,b\0", 5);
    EXPECT_TRUE(Send("hello"));
    EXPECT_TRUE(Send(binary));
    PumpEvents(2);
    EXPECT_EQ(nettest::Plain(events_), (Pairs{{0, "hello"}, {0, binary}}));
    socket_.close();
    EXPECT_FALSE(socket_.isConnected());
    EXPECT_FALSE(TickScheduled());
    // connect closes whatever was there before it opens, even on a fresh socket, which gives the
    // first "close socket.." line. The last one comes from the explicit close above.
    EXPECT_EQ(capture.texts("engine"), (std::vector<std::string>{"close socket..", "connect socket..",
                                                                 "connect socket ok", "close socket.."}));
    EXPECT_TRUE(capture.texts().empty());  // no error line from the receive thread's end
}

TEST_F(Connection, FrameSplitOverSeveralReadsIsDeliveredOnceWhole) {
    gameserver::Options options;
    // The 27-byte payload makes a 29-byte frame, so pieces of three bytes need ten writes, and the
    // first holds the length field and just one payload byte.
    options.splitSize = 3;
    options.splitPauseMs = 15;
    Start(options);
    std::string payload = "split across several writes";
    EXPECT_TRUE(Send(payload));
    PumpEvents(1);
    EXPECT_EQ(nettest::Plain(events_), (Pairs{{0, payload}}));
}

TEST_F(Connection, SeveralFramesInOneReadAreDeliveredInOrderInOneTick) {
    Start();
    server_->pushRaw(Cat({F("one"), F("two"), F("three"), Bytes{0x03, 0x00, map_encode['4']}}));
    ASSERT_TRUE(WaitUntil([&] { return socket_.queuedCount() == 4; }));
    host::AdvanceSeconds(0.1);
    ASSERT_EQ(nettest::Plain(events_), (Pairs{{0, "one"}, {0, "two"}, {0, "three"}, {0, "4"}}));
    for (const auto& e : events_)
        EXPECT_EQ(e.time, events_[0].time);
}

// Uses a bare listening socket in place of the game server, so the exact bytes sent can be
// compared.
TEST_F(Connection, PayloadsGoOutFramedAndEncoded) {
    // An empty payload still goes out as a bare length field of 2, and a zero byte is encoded like
    // any other.
    struct Case {
        std::string payload;
        Bytes wire;
    } cases[] = {
        {"abc", {0x05, 0x00, map_encode['a'], map_encode['b'], map_encode['c']}},
        {"", {0x02, 0x00}},
        {std::string("\0", 1), {0x03, 0x00, map_encode[0]}},
    };
    for (const auto& c : cases) {
        int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The port was left at zero, so the system picks a free one; getsockname then reads it
        // back for the address text.
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), len), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        // Connecting before accept works on one thread because the kernel completes the handshake
        // for a listening socket and holds the connection in its backlog.
        ASSERT_TRUE(socket_.connect("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), Recorder()));
        int peer = ::accept(listener, nullptr, nullptr);
        ASSERT_TRUE(socket_.send(c.payload.size(), c.payload.data()));
        // The eight spare bytes let surplus output that arrives with the last read show up as a
        // mismatch.
        Bytes got(c.wire.size() + 8);
        size_t have = 0;
        // TCP keeps no message boundaries, so one recv may return only part of the frame.
        while (have < c.wire.size()) {
            ssize_t n = ::recv(peer, got.data() + have, got.size() - have, 0);
            ASSERT_GT(n, 0);
            have += static_cast<size_t>(n);
        }
        got.resize(have);
        EXPECT_EQ(got, c.wire) << c.payload;
        socket_.close();
        ::close(peer);
        ::close(listener);
    }
}

TEST_F(Connection, LengthFieldThreeCarriesOneByteAndTwoEndsTheConnection) {
    Start();
    server_->pushRaw(Cat({F("first"), Bytes{0x03, 0x00, map_encode['z']}}));
    PumpEvents(2);
    EXPECT_EQ(nettest::Plain(events_), (Pairs{{0, "first"}, {0, "z"}}));
    EXPECT_TRUE(socket_.isConnected());

    host::LogCapture capture;
    // A length of 2 leaves no payload and is treated as the end of the connection, though the
    // sending side can produce such a frame. The payload ahead of it is still delivered.
    server_->pushRaw(Cat({F("before"), Bytes{0x02, 0x00}}));
    PumpEvents(4);
    EXPECT_EQ(nettest::Plain(events_), (Pairs{{0, "first"}, {0, "z"}, {0, "before"}, {1, "recv error"}}));
    EXPECT_FALSE(socket_.isConnected());
    EXPECT_FALSE(TickScheduled());
    // The capture began after Start, so this counts just the close made when the failure was
    // reported.
    EXPECT_EQ(capture.count("close socket..", "engine"), 1u);
}

TEST_F(Connection, BadLengthAfterAnEchoFromTheServerMode) {
    gameserver::Options options;
    // One is less than the two bytes the length field itself takes.
    options.badLength = 1;
    Start(options);
    EXPECT_TRUE(Send("ping"));
    PumpEvents(2);
    EXPECT_EQ(nettest::Plain(events_), (Pairs{{0, "ping"}, {1, "recv error"}}));
}

TEST_F(Connection, PeerClosingGivesOneRecvErrorAfterEveryEarlierPayload) {
    Start();
    server_->pushRaw(Cat({F("p1"), F("p2")}));
    server_->pushPayload("p3");
    server_->closeConnections();
    PumpEvents(4);
    host::AdvanceSeconds(1.0);
    EXPECT_EQ(nettest::Plain(events_), (Pairs{{0, "p1"}, {0, "p2"}, {0, "p3"}, {1, "recv error"}}));
    EXPECT_FALSE(TickScheduled());
    EXPECT_FALSE(socket_.isConnected());
}

TEST_F(Connection, ServerClosingAfterNFramesEndsTheConnection) {
    gameserver::Options options;
    options.closeAfter = 2;
    Start(options);
    EXPECT_TRUE(Send("a"));
    EXPECT_TRUE(Send("b"));
    PumpEvents(3);
    EXPECT_EQ(nettest::Plain(events_), (Pairs{{0, "a"}, {0, "b"}, {1, "recv error"}}));
}

TEST_F(Connection, PeerThatStopsReadingMakesSendGiveUp) {
    gameserver::Options options;
    options.noRead = true;
    Start(options);
    // Short bounds keep the test quick; the default is several send time-outs.
    socket_.setSendStallLimit(0.2);
    ASSERT_TRUE(socket_.setTimeout(0.1f, Kiv::SHT_Write));
    host::LogCapture capture;
    // Early sends succeed because the kernel buffers take the data even with no reader. Up to 2000
    // blocks, 120 MB in all, are offered to fill them.
    std::string block(60000, 'w');
    bool failed = false;
    for (int i = 0; i < 2000 && !failed; ++i)
        failed = !Send(block);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(capture.contains("send made no progress for 0.2 s, giving up"));
    EXPECT_FALSE(Send("x"));  // after a failed send, at once
    // Two sends have failed by now, yet a single report comes out.
    PumpEvents(1);
    EXPECT_EQ(nettest::Plain(events_), (Pairs{{1, "send error"}}));
}

TEST_F(Connection, OverlongPayloadIsRefusedAndTheConnectionStaysUsable) {
    gameserver::Options options;
    options.silent = true;
    Start(options);
    host::LogCapture capture;
    std::string tooLong(wire_frame::kMaxPayload + 1, 'x');
    EXPECT_FALSE(Send(tooLong));
    EXPECT_EQ(capture.texts(),
              (std::vector<std::string>{"payload too long for one frame, len:65534 max:65533"}));
    std::string largest(wire_frame::kMaxPayload, 'y');
    EXPECT_TRUE(Send(largest));
    EXPECT_TRUE(Send("after"));
    ASSERT_TRUE(WaitUntil([&] { return server_->received().size() == 2; }));
    EXPECT_EQ(server_->received(), (std::vector<std::string>{largest, "after"}));
    host::AdvanceSeconds(0.5);
    EXPECT_TRUE(events_.empty());
    EXPECT_TRUE(socket_.isConnected());
}

TEST_F(Connection, SendErrorWinsOverRecvError) {
    Start();
    server_->closeConnections();
    // The receive thread sees the close and marks the socket gone; no tick has run yet.
    ASSERT_TRUE(WaitUntil([&] { return !socket_.isConnect(); }));
    // Both failures are now pending before the first tick. That tick reports the send error alone,
    // and the second failed send adds nothing.
    EXPECT_FALSE(Send("late"));
    EXPECT_FALSE(Send("later"));
    PumpEvents(1);
    EXPECT_EQ(nettest::Plain(events_), (Pairs{{1, "send error"}}));
}

TEST_F(Connection, SendWhileClosedFailsWithoutAReport) {
    EXPECT_FALSE(Send("nobody"));
    host::AdvanceSeconds(0.5);
    EXPECT_TRUE(events_.empty());
    socket_.close();  // closing twice, with nothing open, is fine
}

TEST_F(Connection, CloseFromInsideTheCallbackStopsDelivery) {
    Start();
    onEvent_ = [this](int, const std::string&) { socket_.close(); };
    server_->pushRaw(Cat({F("a"), F("b"), F("c")}));
    ASSERT_TRUE(WaitUntil([&] { return socket_.queuedCount() == 3; }));
    host::AdvanceSeconds(1.0);
    EXPECT_EQ(nettest::Plain(events_), (Pairs{{0, "a"}}));
    EXPECT_FALSE(TickScheduled());
}

TEST_F(Connection, ConnectFromInsideTheFailureReportStands) {
    Start();
    // Reconnects while the delivery pass is still on the stack. Whatever the pass does after the
    // callback returns must not tear down the new connection or its tick.
    onEvent_ = [this](int code, const std::string&) {
        if (code == 1) {
            EXPECT_TRUE(socket_.connect(server_->address(), Recorder()));
        }
    };
    server_->closeConnections();
    PumpEvents(1);
    EXPECT_EQ(nettest::Plain(events_), (Pairs{{1, "recv error"}}));
    EXPECT_TRUE(socket_.isConnected());
    EXPECT_TRUE(TickScheduled());
    // Stops the hook from reconnecting again on a later failure.
    onEvent_ = nullptr;
    EXPECT_TRUE(Send("again"));
    PumpEvents(2);
    EXPECT_EQ(nettest::Plain(events_), (Pairs{{1, "recv error"}, {0, "again"}}));
    EXPECT_EQ(server_->connectionsAccepted(), 2);
}

TEST_F(Connection, WatchdogFlagIsReportedAsRecvError) {
    Start();
    // Sets the flag directly in place of the watchdog. Despite the setter's name, the report reads
    // "recv error", not "send error".
    socket_.setmSendError(1);
    PumpEvents(1);
    EXPECT_EQ(nettest::Plain(events_), (Pairs{{1, "recv error"}}));
}

TEST_F(Connection, AddressTextIsSplitAtTheFirstColon) {
    gameserver::GameServer server({});
    ASSERT_TRUE(server.start());
    std::string port = std::to_string(server.port());
    struct Case {
        std::string address;
        bool connects;
    } cases[] = {
        {"127.0.0.1:" + port, true},
        {"127.0.0.1: " + port, true},                                  // blanks before the number
        {"127.0.0.1:" + port + "xyz", true},                           // digits up to the first other
        {"127.0.0.1:" + std::to_string(server.port() + 65536), true},  // low 16 bits
        {"127.0.0.1", false},                                          // no colon: port 0
        {"127.0.0.1:abc", false},                                      // not a number: port 0
        {"no-such-host.invalid:" + port, false},
        {":" + port, false},
    };
    for (const auto& c : cases) {
        events_.clear();
        EXPECT_EQ(socket_.connect(c.address, Recorder()), c.connects) << c.address;
        EXPECT_EQ(TickScheduled(), c.connects) << c.address;
        host::AdvanceSeconds(0.3);
        EXPECT_TRUE(events_.empty()) << c.address;
        socket_.close();
    }
}

TEST_F(Connection, ConnectsOverIPv6ThroughAName) {
    const char* names[] = {"localhost", "ip6-localhost", "ip6-loopback", "localhost6"};
    std::string found;
    for (const char* name : names) {
        addrinfo* list = nullptr;
        if (::getaddrinfo(name, nullptr, nullptr, &list) != 0)
            continue;
        char text[64] = {0};
        if (list->ai_family == AF_INET6)
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(list->ai_addr)->sin6_addr, text,
                        sizeof text);
        ::freeaddrinfo(list);
        if (std::string(text) == "::1") {
            found = name;
            break;
        }
    }
    if (found.empty())
        GTEST_SKIP() << "no host name on this machine resolves to ::1 first (the address text splits at its "
                        "first colon, so IPv6 is reached only through a name)";
    gameserver::Options options;
    options.host = "::1";
    server_.reset(new gameserver::GameServer(options));
    std::string why;
    ASSERT_TRUE(server_->start(&why)) << why;
    ASSERT_TRUE(socket_.connect(found + ":" + std::to_string(server_->port()), Recorder()));
    EXPECT_EQ(socket_.getAddrType(), Kiv::AF_IPv6);
    EXPECT_TRUE(Send("over six"));
    PumpEvents(1);
    EXPECT_EQ(nettest::Plain(events_), (Pairs{{0, "over six"}}));
}

TEST_F(Connection, ReconnectingReplacesTheEarlierConnectionWithoutAReport) {
    Start();
    // The second connect drops the first connection itself; its end must not surface as a "recv
    // error" ahead of the echo.
    ASSERT_TRUE(socket_.connect(server_->address(), Recorder()));
    EXPECT_TRUE(Send("second"));
    PumpEvents(1);
    EXPECT_EQ(nettest::Plain(events_), (Pairs{{0, "second"}}));
    EXPECT_EQ(server_->connectionsAccepted(), 2);
}

}  // namespace
