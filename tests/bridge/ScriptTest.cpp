// The "@R" commands as the scripts use them: a real Lua script calls "ExCallC" and records every
// event that reaches its "ExCallLua".
#include <gmock/gmock.h>

#include <lua.hpp>

#include "bridge/ExLuaC.h"
#include "platform/script/ScriptEngine.h"
#include "support/LuaRun.h"
#include "support/ResourceFixture.h"

namespace resource_test {
namespace {

using ::testing::ElementsAre;

// Fixture in which Lua keeps one global list, "events": messages delivered to "ExCallLua" go in as
// they come, and send() adds "reply:..." once "ExCallC" has returned. The order of the list
// therefore tells whether an event arrived inside a call, before its reply, or after it.
class ScriptTest : public ResourceTest {
  protected:
    void SetUp() override {
        ResourceTest::SetUp();
        ExLuaC::Get()->initialize();
        run(R"(
            events = {}
            function ExCallLua(message) events[#events + 1] = message end
            function send(message)
                local reply = ExCallC(message)
                events[#events + 1] = "reply:" .. tostring(reply)
                return reply
            end
        )");
    }

    // A chunk that returns nothing gives "nil" and a Lua error gives its text, so this also
    // catches script errors. A failed ASSERT_EQ leaves only this helper; the test itself goes on.
    void run(const std::string& code) { ASSERT_EQ(testing_support::RunLua(code), "nil"); }

    std::vector<std::string> events() {
        lua_State* L = host::ScriptEngine::Get()->state();
        std::vector<std::string> out;
        lua_getfield(L, LUA_GLOBALSINDEX, "events");
        for (int i = 1; i <= static_cast<int>(lua_objlen(L, -1)); ++i) {
            lua_rawgeti(L, -1, i);
            // Copied before the pop, because Lua vouches for the pointer only while the string is
            // on the stack.
            out.push_back(lua_tostring(L, -1));
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
        return out;
    }
};

TEST_F(ScriptTest, PreloadEventsReachTheScriptInOrder) {
    publishDir("a", 1, {{"f", "x"}});
    publishDir("b", 2, {});
    publishDir("c", 3, {{"g", "y"}, {"h", "z"}});
    // Game 0 is made of "a" and "c"; "b" is in the list but belongs to no game.
    publishCatalogue(",\"list\":[\"a\",\"b\",\"c\"],\"games\":[[\"a\",\"c\"]]");
    ASSERT_TRUE(startCatalogue());

    run("send('@R,preload,0')");
    EXPECT_TRUE(log.contains("preload"));
    // back() needs a non-empty list; the "reply:" recorded by the send above provides that.
    ASSERT_TRUE(Pump([&] { return events().back() == "%40R,preload,ok"; }));
    // Three listed directories give the steps 0/3, 1/3 and 2/3, printed with six decimals, then
    // "ok".
    EXPECT_THAT(events(), ElementsAre("reply:", "%40R,preload,0", "%40R,preload,0.333333",
                                      "%40R,preload,0.666667", "%40R,preload,ok"));

    // Once the chain has finished, "ok" arrives inside the call, before its reply.
    run("events = {} send('@R,preload,0')");
    EXPECT_THAT(events(), ElementsAre("%40R,preload,ok", "reply:"));

    // The load only starts inside its call, so a get straight after it still answers 0.
    run("events = {} send('@R,load,0') send('@R,get%25,0')");
    EXPECT_THAT(events(), ElementsAre("reply:", "reply:0"));
    ASSERT_TRUE(Pump([&] { return !busy(0); }));
    run("events = {} send('@R,get%25,0')");
    EXPECT_THAT(events(), ElementsAre("reply:100"));
    EXPECT_EQ(readLocal("c", "h"), "z");
}

TEST_F(ScriptTest, RepliesForEveryShapeOfCommand) {
    ASSERT_TRUE(
        ExResource::Get()->initWithData("{\"url\":\"" + server->url("/res/") +
                                        "\",\"list\":[\"a\"],\"games\":[[\"a\"],[\"a\"],[\"a\"],[\"a\"]]}"));
    // With four games the valid numbers are 0 to 3. Text is read like a lenient number: "abc"
    // gives 0, " 2" (from "%202") gives 2, "3x" gives 3. Numbers out of range still answer 100 to
    // a get. Command names are case-sensitive, so "Load" is unknown.
    const struct {
        const char* message;
        const char* reply;
        const char* line;  // a line the command must log, or ""
    } cases[] = {
        {"@R,get%25", "error", "error args for @R"},
        {"@R,preload", "error", "error args for @R"},
        {"@R,load", "error", "error args for @R"},
        {"@R,get%25,abc", "100", "Game 0 load OK"},
        {"@R,get%25,-1", "100", ""},
        {"@R,get%25,4", "100", ""},
        {"@R,get%25,99999999999", "100", ""},
        {"@R,get%25,%202", "100", "Game 2 load OK"},
        {"@R,get%25,+1", "100", "Game 1 load OK"},
        {"@R,get%25,3x", "100", "Game 3 load OK"},
        {"@R,load,-4", "", "load game resource -4/4........"},
        {"@R,load,zz", "", "load game resource 0/4........"},
        {"@R,reload,1", "error call for @Rwith reload", ""},
        {"@R,Load,1", "error call for @Rwith Load", ""},
        {"@R,,1", "error call for @Rwith ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        log.clear();
        run(std::string("events = {} send('") + c.message + "')");
        EXPECT_THAT(events(), ElementsAre(std::string("reply:") + c.reply));
        if (*c.line) {
            EXPECT_TRUE(log.contains(c.line));
        }
        // rfind with position 0 is a "starts with" test; the plain "error" replies do not match
        // it.
        if (std::string(c.reply).rfind("error call", 0) == 0) {
            EXPECT_EQ(log.texts().size(), 1u);  // only the dispatcher's own line
        }
    }
}

}  // namespace
}  // namespace resource_test
