/*
 * Exercises the bridge in both directions through the engine's real Lua state. A script calls
 * ExCallC with a message of encoded fields separated by commas; the first field selects a handler,
 * and the handler's result comes back as the reply, while a key without a handler goes to the
 * interface. In the other direction callLua passes a packed message to the global ExCallLua, which
 * the fixture defines to collect messages in the table "events". The tests share the bridge and
 * game singletons, so the fixture sets up the interface and the Lua globals afresh each time.
 */
#include <gtest/gtest.h>

#include <lua.hpp>

#include "bridge/ExGame.h"
#include "bridge/ExLuaC.h"
#include "kiv/Exception.h"
#include "kiv/Log.h"
#include "kiv/URLEncoder.h"
#include "platform/script/ScriptEngine.h"
#include "simulator/log/LogCapture.h"
#include "support/LuaRun.h"

namespace {

lua_State* L() {
    return host::ScriptEngine::Get()->state();
}

using testing_support::RunLua;

class Dispatcher : public ::testing::Test {
  protected:
    void SetUp() override {
        // Handlers come first, then the interface, then the Lua side. Redefining ExCallLua here
        // undoes the replacements that some tests make, and "events" starts empty.
        ExLuaC::Get()->initialize();
        ExGame::Get()->setInterface(&app_);
        ASSERT_EQ(RunLua("events = {} function ExCallLua(m) events[#events + 1] = m end"), "nil");
    }
    // The interface is a member of the fixture and dies with it, so the singleton must let go of
    // the pointer first.
    void TearDown() override { ExGame::Get()->setInterface(nullptr); }
    MyInterface app_;
};

TEST_F(Dispatcher, CallsWithoutAUsableMessageGetNothing) {
    // A table counts as no argument, while the number 5 is taken as the text "5". A message of one
    // field is logged and then refused, since a key alone is too few.
    struct Case {
        const char* call;
        std::vector<std::string> log;
    } cases[] = {
        {"ExCallC()", {"[C]ExCallFromLua no args"}},
        {"ExCallC({})", {"[C]ExCallFromLua no args"}},
        {"ExCallC('hello')", {"[C]ExCallFromLua arg: hello", "too few args call from Lua to C"}},
        {"ExCallC(5)", {"[C]ExCallFromLua arg: 5", "too few args call from Lua to C"}},
    };
    for (const auto& c : cases) {
        host::LogCapture capture;
        EXPECT_EQ(RunLua(std::string("return ") + c.call), "nil") << c.call;
        EXPECT_EQ(capture.texts(), c.log) << c.call;
    }
}

TEST_F(Dispatcher, UnknownKeyGoesToTheInterfaceWhichRaisesAnEventFirst) {
    host::LogCapture capture;
    EXPECT_EQ(RunLua("return ExCallC('%40X,any%2Cthing')"), "DEFAULT");
    EXPECT_EQ(RunLua("return table.concat(events, '|')"), "%40O,callback");
    // The fields are split before they are decoded, so the "%2C" does not separate: the count is 2
    // and the second field reads "any,thing".
    EXPECT_EQ(capture.texts(),
              (std::vector<std::string>{"[C]ExCallFromLua arg: %40X,any%2Cthing", "-------",
                                        "onLuaCall args count:2", "###:@X", "###:any,thing", "-------"}));
}

TEST_F(Dispatcher, OnlyTheTopArgumentCountsAndRepliesStopAtAZeroByte) {
    // f[0] is the key, so f[1] is "echo" here. The tail needs its explicit length 5, because a
    // plain literal would end at its leading zero byte.
    ExLuaC::Get()->setHandler("@Z", [](const FieldList& f) { return f[1] + std::string("\0tail", 5); });
    EXPECT_EQ(RunLua("return ExCallC('ignored', '@Z,echo')"), "echo");
}

// Keys of every length find their own handler, however close to another key (a prefix, a zero
// byte more, eight bytes or nine); a replaced entry answers with its new handler; a key without
// one goes to the interface.
TEST_F(Dispatcher, EveryKeyFindsItsOwnHandler) {
    const std::string keys[] = {"@A", "@AB", std::string("@A\0", 3), "@ABCDEFG", "@ABCDEFGH", "@ABCDEFGHIJK",
                                "",   "\xFF"};
    for (const std::string& key : keys)
        ExLuaC::Get()->setHandler(key, [key](const FieldList& f) { return "[" + key + "]" + f[1]; });
    const auto call = [](const std::string& key) {
        // Encoding carries the zero byte and "\xFF" through the Lua source as "%00" and "%FF"; the
        // empty key gives the message ",x".
        return RunLua("return ExCallC('" + Kiv::URLEncoder::Encode<true>(key.data(), key.size()) + ",x')");
    };
    for (const std::string& key : keys) {
        const std::string reply = "[" + key + "]x";
        // For the key "@A\0" the handler returns "[@A\0]x", of which "[@A" arrives. Without a zero
        // byte find gives npos and the whole reply is expected.
        EXPECT_EQ(call(key), reply.substr(0, reply.find('\0'))) << key;  // a reply, too, ends at a zero byte
    }
    for (const char* other : {"@", "@ABC", "@ABCDEFGHI", "@ABCDEFGHIJ", "@B"})
        EXPECT_EQ(call(other), "DEFAULT") << other;
    for (const std::string key : {"@AB", "@ABCDEFGHIJK"}) {
        ExLuaC::Get()->setHandler(key, [](const FieldList&) { return std::string("again"); });
        EXPECT_EQ(call(key), "again") << key;
    }
    // Replacing "@AB" must not disturb its prefix "@A".
    EXPECT_EQ(call("@A"), "[@A]x");
    EXPECT_EQ(ExLuaC::Get()->handlers().count("@ABCDEFGH"), 1u);
}

// The message ends at its first zero byte, in the log line and in the fields, on both sides of the
// length from which a message is measured by the library's scan.
TEST_F(Dispatcher, AMessageEndsAtItsFirstZeroByte) {
    ExLuaC::Get()->setHandler("@Z",
                              [](const FieldList& f) { return std::to_string(f.size()) + ":" + f.back(); });
    // "@Z,a," adds five bytes, so 58, 59 and 60 make messages of 63, 64 and 65 bytes.
    for (size_t length : {10, 55, 58, 59, 60, 61, 200}) {
        const std::string message = "@Z,a," + std::string(length, 'b');
        // The count in the reply includes the key. In the last case the fields are "@Z", "a", the
        // run of b with a zero byte behind it, and "d", hence "4:d"; the log shows the message
        // still encoded, up to the raw zero byte.
        struct Case {
            std::string lua, reply, logged;
        } cases[] = {
            {message, "3:" + std::string(length, 'b'), message},
            {message + "\\0,c", "3:" + std::string(length, 'b'), message},  // a Lua "\0": a zero byte
            {message + "%00,d\\0e", "4:d", message + "%00,d"},              // an encoded one is a byte
        };
        for (const Case& c : cases) {
            host::LogCapture capture;
            EXPECT_EQ(RunLua("return ExCallC('" + c.lua + "')"), c.reply) << length << " " << c.lua;
            EXPECT_EQ(capture.texts(), (std::vector<std::string>{"[C]ExCallFromLua arg: " + c.logged}))
                << c.lua;
        }
    }
}

TEST_F(Dispatcher, NestedEventFromInsideAHandler) {
    ExLuaC::Get()->setHandler("@N", [](const FieldList& f) {
        ExLuaC::Get()->callLua({"@N", "inner", f[2]});
        return std::string("outer");
    });
    // Each event calls the bridge again until three are recorded. The call with 0 raises
    // "inner,0", whose ExCallC passes 1, then 2; at the third event the recursion stops and the
    // calls unwind.
    ASSERT_EQ(RunLua("function ExCallLua(m) events[#events + 1] = m; if #events < 3 then "
                     "ExCallC('@N,again,' .. #events) end end"),
              "nil");
    EXPECT_EQ(RunLua("return ExCallC('@N,first,0')"), "outer");
    EXPECT_EQ(RunLua("return table.concat(events, '|')"), "%40N,inner,0|%40N,inner,1|%40N,inner,2");
}

// The fields a handler gets stay its own while calls nest inside it, also when a nested call
// fails with an exception.
TEST_F(Dispatcher, AHandlersFieldsOutliveTheCallsNestedInIt) {
    ExLuaC::Get()->setHandler("@N", [](const FieldList& f) {
        if (f[1] == "fail")
            throw Kiv::Exception("jni/cpp/bridge/test", 1, "nested failure", 0);
        // The fields are read again after callLua returns, so anything a nested call overwrote
        // would show in the reply.
        if (f[1] == "outer")
            ExLuaC::Get()->callLua({"@N", "event", f[2]});
        return f[1] + ":" + f[2] + ":" + std::to_string(f.size());
    });
    // The pcall turns the handler's exception into a false result, so ExCallLua finishes normally.
    // "@N,fail" has only two fields, which is enough because the handler throws before it reads
    // f[2].
    ASSERT_EQ(
        RunLua("function ExCallLua(m) events[#events + 1] = ExCallC('@N,inner,' .. string.rep('y', 300)) "
               "events[#events + 1] = tostring(pcall(ExCallC, '@N,fail')) end"),
        "nil");
    host::LogCapture capture;
    const std::string longField(400, 'x');
    EXPECT_EQ(RunLua("return ExCallC('@N,outer," + longField + ",extra')"), "outer:" + longField + ":4");
    EXPECT_EQ(RunLua("return events[1]"), "inner:" + std::string(300, 'y') + ":3");
    EXPECT_EQ(RunLua("return events[2]"), "false");
    // A later call still gets exactly its own three fields, although an exception cut one short
    // before.
    EXPECT_EQ(RunLua("return ExCallC('@N,after,z')"), "after:z:3");
}

TEST_F(Dispatcher, FailingOrMissingExCallLuaLeavesTheStackAsItWas) {
    struct Case {
        // Level 0 keeps error from putting a source position before the text. An error value that
        // is neither text nor a number is logged by its type, while 42 is logged as text.
        const char* define;
        const char* logged;
    } cases[] = {
        {"ExCallLua = nil", "***!LuaError:attempt to call a nil value"},
        {"function ExCallLua() error('boom', 0) end", "***!LuaError:boom"},
        {"function ExCallLua() error({}) end", "***!LuaError:(error object is a table value)"},
        {"function ExCallLua() error(nil) end", "***!LuaError:(error object is a nil value)"},
        {"function ExCallLua() error(42, 0) end", "***!LuaError:42"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(RunLua(c.define), "nil");
        host::LogCapture capture;
        int top = lua_gettop(L());
        // Repeating the call makes even one leaked stack slot add up to 200, and the two counts
        // below show that every call logs one line and nothing else.
        for (int i = 0; i < 200; ++i)
            ExLuaC::Get()->callLua({"@S", "recv", "x"});
        EXPECT_EQ(lua_gettop(L()), top) << c.define;
        EXPECT_EQ(capture.count(c.logged), 200u) << c.define;
        EXPECT_EQ(capture.texts().size(), 200u) << c.define;
    }
}

TEST_F(Dispatcher, LuaPrintLogsUnderTheScriptTag) {
    host::LogCapture capture;
    // A printed text answers with an empty string, an unusable argument with nil; true is treated
    // like no argument at all.
    EXPECT_EQ(RunLua("return luaprint('hi')"), "");
    EXPECT_EQ(RunLua("return luaprint()"), "nil");
    EXPECT_EQ(RunLua("return luaprint(true)"), "nil");
    EXPECT_EQ(capture.texts(KIV_LUA_TAG),
              (std::vector<std::string>{"hi", "ExCallFromLua no args", "ExCallFromLua no args"}));
    EXPECT_TRUE(capture.texts().empty());
}

TEST_F(Dispatcher, ExceptionFromAHandlerBecomesAScriptErrorOfThatCall) {
    // The return type must be written out: a body that only throws would be deduced as void, which
    // does not fit a handler returning text.
    ExLuaC::Get()->setHandler("@E", [](const FieldList&) -> std::string {
        throw Kiv::Exception("jni/cpp/interface/ThirdAnd", 1, "Nil", 0);
    });
    host::LogCapture capture;
    // The script sees only the exception's message, "Nil"; its source and line number go to the
    // log.
    EXPECT_EQ(RunLua("local ok, err = pcall(ExCallC, '@E,x') return tostring(ok) .. ' ' .. err"),
              "false Nil");
    EXPECT_TRUE(capture.contains("throw jni/cpp/interface/ThirdAnd 1 Nil"));
    // The state goes on working.
    EXPECT_EQ(RunLua("return ExCallC('@X,y')"), "DEFAULT");
}

TEST_F(Dispatcher, InitializeAgainOnlyResetsTheSameEntries) {
    size_t before = ExLuaC::Get()->handlers().size();
    ExLuaC::Get()->initialize();
    EXPECT_EQ(ExLuaC::Get()->handlers().size(), before);
    for (const char* key : {"@S", "@U", "@R", "@T"})
        EXPECT_EQ(ExLuaC::Get()->handlers().count(key), 1u) << key;
}

}  // namespace
