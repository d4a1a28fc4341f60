#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lua.hpp>

#include "bridge/modules/NodeModule.h"
#include "platform/scene/Node.h"
#include "platform/scene/SceneManager.h"
#include "platform/script/ScriptEngine.h"
#include "simulator/core/FrameStepper.h"
#include "simulator/log/LogCapture.h"
#include "support/LuaRun.h"
#include "support/hooks/TestHooks.h"

namespace {

using ::testing::HasSubstr;
using testing_support::LuaNumber;
using testing_support::RunLua;

// A node in the running scene, reachable from Lua as the global "node".
class NodeModuleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        lua_ex_node_register(host::ScriptEngine::Get()->state());
        scene = host::Scene::create();
        host::SceneManager::Get().runWithScene(scene);
        host::StepFrames(1);
        node = host::Node::create();
        scene->addChild(node);
        host::ScriptEngine::pushNode(host::ScriptEngine::Get()->state(), node);
        lua_setglobal(host::ScriptEngine::Get()->state(), "node");
        ASSERT_EQ(RunLua("calls = {} function record(dt) calls[#calls + 1] = dt end"), "nil");
    }
    void TearDown() override {
        RunLua("node = nil collectgarbage()");
        host::TestHooks::ResetScenes();
        host::StepFrames(1);
    }
    host::Scene* scene = nullptr;
    host::Node* node = nullptr;
};

TEST_F(NodeModuleTest, RegistersThreeGlobalFunctions) {
    EXPECT_EQ(
        RunLua("assert(type(ex_node_scheduleOnce) == 'function' and type(ex_node_schedule) == 'function'"
               " and type(ex_node_unschedule) == 'function')"),
        "nil");
}

TEST_F(NodeModuleTest, ScheduleOnceFiresOnceWithTheElapsedTime) {
    ASSERT_EQ(RunLua("ex_node_scheduleOnce(node, record, 0.5, 'once')"), "nil");
    host::AdvanceSeconds(0.45);
    EXPECT_EQ(LuaNumber("#calls"), 0);
    host::AdvanceSeconds(0.1);
    ASSERT_EQ(LuaNumber("#calls"), 1);
    EXPECT_NEAR(LuaNumber("calls[1]"), 0.5, 1.0 / 30);
    host::AdvanceSeconds(2);
    EXPECT_EQ(LuaNumber("#calls"), 1);
    EXPECT_FALSE(node->isScheduled("once"));
}

TEST_F(NodeModuleTest, ScheduleRepeatsUntilUnscheduled) {
    ASSERT_EQ(RunLua("ex_node_schedule(node, record, 1, 'tick')"), "nil");
    host::AdvanceSeconds(3.05);
    ASSERT_EQ(LuaNumber("#calls"), 3);
    EXPECT_NEAR(LuaNumber("calls[2]"), 1.0, 1.0 / 30);
    ASSERT_EQ(RunLua("ex_node_unschedule(node, 'tick')"), "nil");
    host::AdvanceSeconds(3);
    EXPECT_EQ(LuaNumber("#calls"), 3);
}

TEST_F(NodeModuleTest, KeysAreIndependent) {
    ASSERT_EQ(RunLua("a, b = 0, 0"
                     " ex_node_schedule(node, function() a = a + 1 end, 0.5, 'a')"
                     " ex_node_schedule(node, function() b = b + 1 end, 1, 'b')"
                     " ex_node_unschedule(node, 'not scheduled')"),
              "nil");
    host::AdvanceSeconds(2.05);
    EXPECT_EQ(LuaNumber("a"), 4);
    EXPECT_EQ(LuaNumber("b"), 2);
    ASSERT_EQ(RunLua("ex_node_unschedule(node, 'a')"), "nil");
    host::AdvanceSeconds(2);
    EXPECT_EQ(LuaNumber("a"), 4);
    EXPECT_EQ(LuaNumber("b"), 4);
    ASSERT_EQ(RunLua("ex_node_unschedule(node, 'b')"), "nil");
}

TEST_F(NodeModuleTest, AnErrorInARepeatingTimerIsReportedAndLaterCallsHappen) {
    host::LogCapture log;
    ASSERT_EQ(
        RunLua("n = 0 ex_node_schedule(node, function() n = n + 1 if n == 2 then error('boom') end end, "
               "1, 't')"),
        "nil");
    host::AdvanceSeconds(4.05);
    EXPECT_EQ(LuaNumber("n"), 4);
    bool reported = false;
    for (const auto& line : log.lines())
        if (line.text.find("boom") != std::string::npos)
            reported = true;
    EXPECT_TRUE(reported);
    EXPECT_EQ(lua_gettop(host::ScriptEngine::Get()->state()), 0);
    ASSERT_EQ(RunLua("ex_node_unschedule(node, 't')"), "nil");
}

TEST_F(NodeModuleTest, TimersEndWithTheirNode) {
    ASSERT_EQ(RunLua("ex_node_schedule(node, record, 0.5, 'tick')"), "nil");
    host::AdvanceSeconds(1.05);
    ASSERT_EQ(LuaNumber("#calls"), 2);
    node->retain();  // Lua's reference keeps it too; this one outlives the removal for the check
    node->removeFromParent(true);
    host::AdvanceSeconds(2);
    EXPECT_EQ(LuaNumber("#calls"), 2);
    EXPECT_FALSE(node->isScheduled("tick"));
    node->release();
}

// The Lua function may end the very timer that runs it, replace it, or drop the node itself.
TEST_F(NodeModuleTest, ACallbackMayEndItsOwnTimerOrNode) {
    struct Case {
        const char* what;
        const char* body;  // runs inside the timer's function, on its first call
        double calls;      // calls of that function after three seconds
    } cases[] = {
        {"unschedules itself", "ex_node_unschedule(node, 'self')", 1},
        {"replaces itself", "ex_node_schedule(node, record, 1, 'self')", 1},
        {"reschedules itself once", "ex_node_scheduleOnce(node, first, 1, 'self')", 2},
        {"drops its node", "node:removeFromParent() node = nil collectgarbage() collectgarbage()", 1},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(RunLua("calls = {} n = 0 function first(dt) n = n + 1 if n == 1 then " +
                         std::string(c.body) + " end end"),
                  "nil")
            << c.what;
        ASSERT_EQ(RunLua("ex_node_schedule(node, first, 1, 'self')"), "nil") << c.what;
        host::AdvanceSeconds(3.05);
        EXPECT_EQ(LuaNumber("n"), c.calls) << c.what;
        EXPECT_EQ(lua_gettop(host::ScriptEngine::Get()->state()), 0) << c.what;
        RunLua("if node then ex_node_unschedule(node, 'self') end");
        if (LuaNumber("node and 1 or 0") == 0) {
            // Put a fresh node back for the next case.
            node = host::Node::create();
            scene->addChild(node);
            host::ScriptEngine::pushNode(host::ScriptEngine::Get()->state(), node);
            lua_setglobal(host::ScriptEngine::Get()->state(), "node");
        }
    }
}

TEST_F(NodeModuleTest, AMissingTimeCountsAsZero) {
    ASSERT_EQ(RunLua("ex_node_scheduleOnce(node, record, nil, 'now')"), "nil");
    host::StepFrames(2);
    EXPECT_EQ(LuaNumber("#calls"), 1);
    ASSERT_EQ(RunLua("ex_node_scheduleOnce(node, record, 'soon', 'now')"), "nil");
    host::StepFrames(2);
    EXPECT_EQ(LuaNumber("#calls"), 2);
}

TEST_F(NodeModuleTest, WrongArgumentsRaiseClearErrors) {
    struct Case {
        std::string call, error;
    } cases[] = {
        {"ex_node_schedule(node, nil, 1, 'k')",
         "error: test:1: bad argument #2 to 'ex_node_schedule' (function expected, got nil)"},
        {"ex_node_scheduleOnce(node, 'f', 1, 'k')",
         "error: test:1: bad argument #2 to 'ex_node_scheduleOnce' (function expected, got string)"},
        {"ex_node_schedule(node, record, 1)",
         "error: test:1: bad argument #4 to 'ex_node_schedule' (key expected, got no value)"},
        {"ex_node_scheduleOnce(node, record, 1, {})",
         "error: test:1: bad argument #4 to 'ex_node_scheduleOnce' (key expected, got table)"},
        {"ex_node_unschedule(node)",
         "error: test:1: bad argument #2 to 'ex_node_unschedule' (key expected, got no value)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RunLua(c.call), c.error);
    for (const char* call :
         {"ex_node_schedule(nil, record, 1, 'k')", "ex_node_scheduleOnce(42, record, 1, 'k')",
          "ex_node_unschedule({}, 'k')", "ex_node_unschedule()"}) {
        std::string error = RunLua(call);
        EXPECT_THAT(error, HasSubstr("bad argument #1")) << call;
    }
    host::AdvanceSeconds(2);
    EXPECT_EQ(LuaNumber("#calls"), 0);
    EXPECT_FALSE(node->isScheduled("k"));
}

}  // namespace
