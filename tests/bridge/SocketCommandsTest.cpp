// The "@S" commands from real Lua scripts against the real game server; the watchdog runs on
// virtual time.
#include <gtest/gtest.h>

#include <lua.hpp>

#include <memory>
#include <string>
#include <vector>

#include "GameServer.h"
#include "bridge/ExLuaC.h"
#include "bridge/LuaSocketCall.h"
#include "net/ExSocket.h"
#include "platform/core/Clock.h"
#include "platform/core/FrameLoop.h"
#include "platform/core/Scheduler.h"
#include "platform/scene/SceneManager.h"
#include "platform/script/ScriptEngine.h"
#include "simulator/core/FrameStepper.h"
#include "simulator/log/LogCapture.h"
#include "support/Frames.h"
#include "support/LuaRun.h"
#include "support/hooks/TestHooks.h"

namespace {

using testing_support::PumpUntil;
using testing_support::WaitUntil;

lua_State* L() {
    return host::ScriptEngine::Get()->state();
}

using testing_support::RunLua;

// The scheduler finds an entry by key and target together, so this must name the same pair the
// commands schedule with: "IS_SENT" on the scene manager. Tests use it to tell a live connection
// from a finished one.
bool WatchdogScheduled() {
    return host::Scheduler::Get().isScheduled("IS_SENT", &host::SceneManager::Get());
}

// The scripts' side: ExCallLua keeps every event (decoded fields joined by "|") with the engine
// time it came at; helpers percent-encode payloads the way the bridge requires.
const char kScript[] = R"(
events = {}
times = {}
onbreak = nil
local function decode(s)
  s = s:gsub('%+', ' ')
  return (s:gsub('%%(%x%x)', function(h) return string.char(tonumber(h, 16)) end))
end
function encode(s)
  return (s:gsub('[^%w%-%._*]', function(c) return string.format('%%%02X', c:byte()) end))
end
function ExCallLua(message)
  local fields = {}
  for f in (message .. ','):gmatch('([^,]*),') do fields[#fields + 1] = decode(f) end
  events[#events + 1] = table.concat(fields, '|')
  times[#times + 1] = engine_now()
  if fields[2] == 'break' and onbreak then onbreak() end
end
function S(...)
  local parts = {'@S'}
  for _, v in ipairs({...}) do parts[#parts + 1] = encode(v) end
  return ExCallC(table.concat(parts, ','))
end
)";

int EngineNow(lua_State* l) {
    lua_pushnumber(l, host::Clock::Get().now());
    return 1;
}

// The connection, its pending count and the Lua state outlive a single test, so both ends of the
// fixture close the connection and reset the engine. Running kScript again replaces the events and
// times tables and clears onbreak.
class SocketCommands : public ::testing::Test {
  protected:
    // Order matters here: kScript defines S, so it must run before S('close'). RunLua gives "nil"
    // for a chunk that returns nothing; with "return" in front, the same close gives "".
    void SetUp() override {
        ExLuaC::Get()->initialize();
        lua_register(L(), "engine_now", EngineNow);
        ASSERT_EQ(RunLua(kScript), "nil");
        ASSERT_EQ(RunLua("S('close')"), "nil");
        testing_support::ResetEngine();
        host::TestHooks::ResetSocketCommands();
    }
    void TearDown() override {
        ASSERT_EQ(RunLua("S('close')"), "nil");
        testing_support::ResetEngine();
    }
    // Starts a server and leaves its address in the Lua global "address", which scripts pass to
    // connect. A second call replaces the earlier server, as the looped test below needs.
    void Serve(gameserver::Options options = {}) {
        server_.reset(new gameserver::GameServer(options));
        std::string why;
        ASSERT_TRUE(server_->start(&why)) << why;
        ASSERT_EQ(RunLua("address = '" + server_->address() + "'"), "nil");
    }
    // RunLua hands back text, so the count passes through tostring and stoi. An error text from
    // the script would make stoi throw.
    int EventCount() { return std::stoi(RunLua("return tostring(#events)")); }
    // Counts from 1 as Lua tables do; an index past the end gives "nil".
    std::string EventAt(int i) { return RunLua("return events[" + std::to_string(i) + "]"); }
    double TimeAt(int i) { return std::stod(RunLua("return tostring(times[" + std::to_string(i) + "])")); }
    // Runs frames until the wall-clock second has just turned, so whole-second times line up.
    void AlignToWallSecond() {
        // Frames of 0.01 s keep the overshoot under one frame: from 7.995 the loop stops near
        // 8.005.
        int64_t start = host::Clock::Get().wallSeconds();
        while (host::Clock::Get().wallSeconds() == start)
            host::FrameLoop::Get().frame(0.01f);
    }

    std::unique_ptr<gameserver::GameServer> server_;
};

// "%40S" must act as "@S", so fields are decoded before the command is matched, while "Connect"
// with a capital is an unknown operation. A failure is told by the reply alone and brings no
// event.
TEST_F(SocketCommands, RepliesWithoutAConnection) {
    struct Case {
        const char* message;
        const char* reply;
    } cases[] = {
        {"@S,connect", "invalid ip"},
        {"@S,ping", "error socket operation"},
        {"@S,close", ""},
        {"@S,send", "send failed"},
        {"@S,send,abc", "send failed"},
        {"%40S,connect", "invalid ip"},
        {"@S,Connect,x", "error socket operation"},
    };
    for (const auto& c : cases) {
        host::LogCapture capture;
        EXPECT_EQ(RunLua(std::string("return ExCallC('") + c.message + "')"), c.reply) << c.message;
        // These messages must be turned down before the connection is used, which would show in
        // the engine log. "@S,send,abc" does carry a payload, so it is left out of this check.
        if (std::string(c.reply) == "invalid ip" || std::string(c.message) == "@S,send") {
            EXPECT_TRUE(capture.texts("engine").empty()) << c.message << ": the connection was touched";
        }
    }
    host::AdvanceSeconds(1.0);
    EXPECT_EQ(EventCount(), 0);
    // "send" without a payload counts nothing; "send" with one counts even when it fails.
    EXPECT_EQ(socket_commands::PendingCount(), 1);
}

TEST_F(SocketCommands, FailedConnectGivesNoEventAndNoWatchdog) {
    // Starting and stopping a real server yields a well-formed address with nobody listening. The
    // connect therefore gets past the "invalid ip" check and fails at the connection itself.
    gameserver::GameServer gone({});
    ASSERT_TRUE(gone.start());
    std::string address = gone.address();
    gone.stop();
    EXPECT_EQ(RunLua("return S('connect', '" + address + "')"), "failed connect");
    EXPECT_FALSE(WatchdogScheduled());
    host::AdvanceSeconds(2.0);
    EXPECT_EQ(EventCount(), 0);
}

TEST_F(SocketCommands, PayloadsWithZeroBytesAndCommasTravelExactly) {
    Serve();
    EXPECT_EQ(RunLua("return S('connect', address)"), "");
    EXPECT_TRUE(WatchdogScheduled());
    // The explicit length 8 is needed because a plain literal would end at the first zero byte and
    // leave just "a,b".
    std::string payload("a,b\0c%,\0", 8);
    // The doubled backslash lets Lua, not C++, make the zero byte. S then sends
    // a%2Cb%00c%25%2C%00, so the payload's own commas cannot split the message; the next call
    // writes the encoding by hand.
    EXPECT_EQ(RunLua("return S('send', 'a,b\\0c%,\\0')"), "");
    EXPECT_EQ(RunLua("return ExCallC('@S,send,%00%2C')"), "");
    ASSERT_TRUE(PumpUntil([&] { return EventCount() == 2; }));
    EXPECT_EQ(server_->received(), (std::vector<std::string>{payload, std::string("\0,", 2)}));
    EXPECT_EQ(EventAt(1), "@S|recv|" + payload);
    // Length 10 is the 8 characters of "@S|recv|" plus the two payload bytes, a zero and a comma.
    EXPECT_EQ(EventAt(2), std::string("@S|recv|\0,", 10));
    EXPECT_EQ(socket_commands::PendingCount(), 0);
}

TEST_F(SocketCommands, AnsweredSendsLeaveNothingPendingAndTheWatchdogQuiet) {
    Serve();
    EXPECT_EQ(RunLua("return S('connect', address)"), "");
    for (const char* p : {"one", "two", "three"})
        EXPECT_EQ(RunLua(std::string("return S('send', '") + p + "')"), "");
    // No frame has run since the sends, so no answer has been handled yet and all three still
    // count.
    EXPECT_EQ(socket_commands::PendingCount(), 3);
    ASSERT_TRUE(PumpUntil([&] { return EventCount() == 3; }));
    EXPECT_EQ(socket_commands::PendingCount(), 0);
    // A payload nobody asked for leaves the count at 0.
    server_->pushPayload("unasked");
    ASSERT_TRUE(PumpUntil([&] { return EventCount() == 4; }));
    EXPECT_EQ(socket_commands::PendingCount(), 0);
    // Thirty seconds is well past the twelve within which an unanswered send breaks the
    // connection, so a quiet watchdog here shows that answered sends do not trip it.
    host::AdvanceSeconds(30.0, 0.1f);
    EXPECT_EQ(EventCount(), 4);
    EXPECT_TRUE(WatchdogScheduled());
    EXPECT_TRUE(socket_commands::Connection().isConnected());
}

TEST_F(SocketCommands, UnansweredSendBreaksBetweenElevenAndTwelveSeconds) {
    gameserver::Options silent;
    // A silent server keeps the connection open but answers no payload, so the break has to come
    // from the watchdog and not from a closed socket.
    silent.silent = true;
    Serve(silent);
    EXPECT_EQ(RunLua("return S('connect', address)"), "");
    AlignToWallSecond();
    double sentAt = host::Clock::Get().now();
    EXPECT_EQ(RunLua("return S('send', 'anyone?')"), "");
    host::LogCapture capture;
    // The 20 second limit ends the loop if no break comes; the assertion after it then fails
    // instead of the test hanging.
    while (EventCount() == 0 && host::Clock::Get().now() - sentAt < 20)
        host::FrameLoop::Get().frame(0.01f);
    ASSERT_EQ(EventCount(), 1);
    EXPECT_EQ(EventAt(1), "@S|break|recv error");
    // The send falls up to one 0.01 s frame after the second turned, so a break on a later turn
    // can measure slightly under 11. The 0.02 allows for that.
    double after = TimeAt(1) - sentAt;
    // Times are whole wall-clock seconds; the send came within one frame after a second turned.
    EXPECT_GE(after, 11.0 - 0.02);
    EXPECT_LE(after, 12.0 + 0.1);
    EXPECT_FALSE(WatchdogScheduled());
    EXPECT_FALSE(socket_commands::Connection().isConnected());
    EXPECT_TRUE(capture.contains("socket:disconnect"));
    EXPECT_EQ(socket_commands::PendingCount(), 1);  // a break does not touch the count
}

TEST_F(SocketCommands, ReconnectTwentySecondsAfterUnansweredSends) {
    struct Case {
        const char* name;
        bool sendAfterConnect;
        bool breaksWithinTwoSeconds;
    } cases[] = {{"nothing sent", false, true}, {"a send first", true, false}};
    for (const auto& c : cases) {
        // The cases share one test body, so the fixture is set up and torn down by hand for each.
        // The framework's own SetUp and TearDown still run around the loop, so both must bear
        // being repeated.
        SetUp();
        gameserver::Options silent;
        silent.silent = true;
        Serve(silent);
        EXPECT_EQ(RunLua("return S('connect', address)"), "") << c.name;
        EXPECT_EQ(RunLua("return S('send', 'a')"), "");
        EXPECT_EQ(RunLua("return S('send', 'b')"), "");
        // Both waits below count from the last send and not from the break, so the reconnect
        // happens 20 wall-clock seconds after it.
        int64_t lastSend = socket_commands::LastSendTime();
        while (EventCount() == 0 && host::Clock::Get().wallSeconds() - lastSend < 15)
            host::FrameLoop::Get().frame(0.05f);
        ASSERT_EQ(EventCount(), 1) << c.name;
        EXPECT_EQ(EventAt(1), "@S|break|recv error");
        while (host::Clock::Get().wallSeconds() - lastSend < 20)
            host::FrameLoop::Get().frame(0.05f);
        // Neither the break nor the wait clears the two unanswered sends, and the reconnect keeps
        // them too: one more send makes 3.
        EXPECT_EQ(socket_commands::PendingCount(), 2) << c.name;

        EXPECT_EQ(RunLua("return S('connect', address)"), "") << c.name;
        double connectedAt = host::Clock::Get().now();
        // Without a new send the old send time still stands, and the first watchdog pass, about
        // one second after connecting, breaks the fresh connection. Sending 'c' renews that time,
        // so the connection lives on with three sends pending.
        if (c.sendAfterConnect) {
            EXPECT_EQ(RunLua("return S('send', 'c')"), "");
        }
        while (EventCount() == 1 && host::Clock::Get().now() - connectedAt < 2.0)
            host::FrameLoop::Get().frame(0.05f);
        if (c.breaksWithinTwoSeconds) {
            ASSERT_EQ(EventCount(), 2) << c.name;
            EXPECT_EQ(EventAt(2), "@S|break|recv error");
            double after = TimeAt(2) - connectedAt;
            EXPECT_GE(after, 0.9) << c.name;
            EXPECT_LE(after, 1.2) << c.name;
        } else {
            EXPECT_EQ(EventCount(), 1) << c.name;
            EXPECT_EQ(socket_commands::PendingCount(), 3);
            EXPECT_TRUE(socket_commands::Connection().isConnected());
        }
        TearDown();
    }
}

TEST_F(SocketCommands, ScriptReconnectingInsideTheBreakEventKeepsTheNewConnection) {
    Serve();
    EXPECT_EQ(RunLua("return S('connect', address)"), "");
    // The handler runs inside ExCallLua, while the break event is still being delivered. Cleanup
    // that follows the event must therefore not tear down the connection made here.
    ASSERT_EQ(RunLua("onbreak = function() reconnect = S('connect', address) end"), "nil");
    // Waits until the server has accepted the connection, since closing earlier could find nothing
    // to close.
    ASSERT_TRUE(WaitUntil([&] { return server_->openConnections() == 1; }));
    server_->closeConnections();
    ASSERT_TRUE(PumpUntil([&] { return EventCount() == 1; }));
    EXPECT_EQ(EventAt(1), "@S|break|recv error");
    // An empty reply means the connect succeeded; had the handler not run, the global would read
    // "nil".
    EXPECT_EQ(RunLua("return reconnect"), "");
    host::AdvanceSeconds(0.5);
    EXPECT_TRUE(socket_commands::Connection().isConnected());
    EXPECT_TRUE(WatchdogScheduled());
    ASSERT_EQ(RunLua("onbreak = nil"), "nil");
    EXPECT_EQ(RunLua("return S('send', 'still here')"), "");
    ASSERT_TRUE(PumpUntil([&] { return EventCount() == 2; }));
    EXPECT_EQ(EventAt(2), "@S|recv|still here");
}

TEST_F(SocketCommands, CloseByTheScriptGivesNoEvent) {
    Serve();
    EXPECT_EQ(RunLua("return S('connect', address)"), "");
    EXPECT_EQ(RunLua("return S('send', 'x')"), "");
    EXPECT_EQ(RunLua("return S('close')"), "");
    EXPECT_FALSE(WatchdogScheduled());
    // Fifteen seconds outlast the limit for the unanswered 'x', so a watchdog left running after
    // the close would have sent a break by now.
    host::AdvanceSeconds(15.0, 0.1f);
    EXPECT_EQ(EventCount(), 0);
}

}  // namespace
