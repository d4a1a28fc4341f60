#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "LuaHarness.h"
#include "bridge/modules/NodeModule.h"
#include "platform/core/FrameLoop.h"
#include "platform/log/LogCapture.h"
#include "platform/scene/Node.h"
#include "platform/scene/SceneManager.h"
#include "platform/testing/TestHooks.h"

namespace {

using modules_test::Lua;
using modules_test::Number;
using ::testing::HasSubstr;

// A node in the running scene, reachable from Lua as the global "node".
class NodeModuleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        lua_ex_node_register(modules_test::L());
        scene = host::Scene::create();
        host::SceneManager::Get().runWithScene(scene);
        host::FrameLoop::Get().step(1);
        node = host::Node::create();
        scene->addChild(node);
        host::ScriptEngine::pushNode(modules_test::L(), node);
        lua_setglobal(modules_test::L(), "node");
        ASSERT_EQ(Lua("calls = {} function record(dt) calls[#calls + 1] = dt end"), "");
    }
    void TearDown() override {
        Lua("node = nil collectgarbage()");
        host::TestHooks::ResetScenes();
        host::FrameLoop::Get().step(1);
    }
    host::Scene* scene = nullptr;
    host::Node* node = nullptr;
};

TEST_F(NodeModuleTest, RegistersThreeGlobalFunctions) {
    EXPECT_EQ(Lua("assert(type(ex_node_scheduleOnce) == 'function' and type(ex_node_schedule) == 'function'"
                  " and type(ex_node_unschedule) == 'function')"),
              "");
}

TEST_F(NodeModuleTest, ScheduleOnceFiresOnceWithTheElapsedTime) {
    ASSERT_EQ(Lua("ex_node_scheduleOnce(node, record, 0.5, 'once')"), "");
    host::FrameLoop::Get().advance(0.45);
    EXPECT_EQ(Number("#calls"), 0);
    host::FrameLoop::Get().advance(0.1);
    ASSERT_EQ(Number("#calls"), 1);
    EXPECT_NEAR(Number("calls[1]"), 0.5, 1.0 / 30);
    host::FrameLoop::Get().advance(2);
    EXPECT_EQ(Number("#calls"), 1);
    EXPECT_FALSE(node->isScheduled("once"));
}

TEST_F(NodeModuleTest, ScheduleRepeatsUntilUnscheduled) {
    ASSERT_EQ(Lua("ex_node_schedule(node, record, 1, 'tick')"), "");
    host::FrameLoop::Get().advance(3.05);
    ASSERT_EQ(Number("#calls"), 3);
    EXPECT_NEAR(Number("calls[2]"), 1.0, 1.0 / 30);
    ASSERT_EQ(Lua("ex_node_unschedule(node, 'tick')"), "");
    host::FrameLoop::Get().advance(3);
    EXPECT_EQ(Number("#calls"), 3);
}

TEST_F(NodeModuleTest, KeysAreIndependent) {
    ASSERT_EQ(Lua("a, b = 0, 0"
                  " ex_node_schedule(node, function() a = a + 1 end, 0.5, 'a')"
                  " ex_node_schedule(node, function() b = b + 1 end, 1, 'b')"
                  " ex_node_unschedule(node, 'not scheduled')"),
              "");
    host::FrameLoop::Get().advance(2.05);
    EXPECT_EQ(Number("a"), 4);
    EXPECT_EQ(Number("b"), 2);
    ASSERT_EQ(Lua("ex_node_unschedule(node, 'a')"), "");
    host::FrameLoop::Get().advance(2);
    EXPECT_EQ(Number("a"), 4);
    EXPECT_EQ(Number("b"), 4);
    ASSERT_EQ(Lua("ex_node_unschedule(node, 'b')"), "");
}

TEST_F(NodeModuleTest, AnErrorInARepeatingTimerIsReportedAndLaterCallsHappen) {
    host::LogCapture log;
    ASSERT_EQ(Lua("n = 0 ex_node_schedule(node, function() n = n + 1 if n == 2 then error('boom') end end, "
                  "1, 't')"),
              "");
    host::FrameLoop::Get().advance(4.05);
    EXPECT_EQ(Number("n"), 4);
    bool reported = false;
    for (const auto& line : log.lines())
        if (line.text.find("boom") != std::string::npos)
            reported = true;
    EXPECT_TRUE(reported);
    EXPECT_EQ(lua_gettop(modules_test::L()), 0);
    ASSERT_EQ(Lua("ex_node_unschedule(node, 't')"), "");
}

TEST_F(NodeModuleTest, TimersEndWithTheirNode) {
    ASSERT_EQ(Lua("ex_node_schedule(node, record, 0.5, 'tick')"), "");
    host::FrameLoop::Get().advance(1.05);
    ASSERT_EQ(Number("#calls"), 2);
    node->retain();  // Lua's reference keeps it too; this one outlives the removal for the check
    node->removeFromParent(true);
    host::FrameLoop::Get().advance(2);
    EXPECT_EQ(Number("#calls"), 2);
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
        ASSERT_EQ(Lua("calls = {} n = 0 function first(dt) n = n + 1 if n == 1 then " + std::string(c.body) +
                      " end end"),
                  "")
            << c.what;
        ASSERT_EQ(Lua("ex_node_schedule(node, first, 1, 'self')"), "") << c.what;
        host::FrameLoop::Get().advance(3.05);
        EXPECT_EQ(Number("n"), c.calls) << c.what;
        EXPECT_EQ(lua_gettop(modules_test::L()), 0) << c.what;
        Lua("if node then ex_node_unschedule(node, 'self') end");
        if (Number("node and 1 or 0") == 0) {
            // Put a fresh node back for the next case.
            node = host::Node::create();
            scene->addChild(node);
            host::ScriptEngine::pushNode(modules_test::L(), node);
            lua_setglobal(modules_test::L(), "node");
        }
    }
}

TEST_F(NodeModuleTest, AMissingTimeCountsAsZero) {
    ASSERT_EQ(Lua("ex_node_scheduleOnce(node, record, nil, 'now')"), "");
    host::FrameLoop::Get().step(2);
    EXPECT_EQ(Number("#calls"), 1);
    ASSERT_EQ(Lua("ex_node_scheduleOnce(node, record, 'soon', 'now')"), "");
    host::FrameLoop::Get().step(2);
    EXPECT_EQ(Number("#calls"), 2);
}

TEST_F(NodeModuleTest, WrongArgumentsRaiseClearErrors) {
    struct Case {
        std::string call, error;
    } cases[] = {
        {"ex_node_schedule(node, nil, 1, 'k')",
         "test:1: bad argument #2 to 'ex_node_schedule' (function expected, got nil)"},
        {"ex_node_scheduleOnce(node, 'f', 1, 'k')",
         "test:1: bad argument #2 to 'ex_node_scheduleOnce' (function expected, got string)"},
        {"ex_node_schedule(node, record, 1)",
         "test:1: bad argument #4 to 'ex_node_schedule' (key expected, got no value)"},
        {"ex_node_scheduleOnce(node, record, 1, {})",
         "test:1: bad argument #4 to 'ex_node_scheduleOnce' (key expected, got table)"},
        {"ex_node_unschedule(node)",
         "test:1: bad argument #2 to 'ex_node_unschedule' (key expected, got no value)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Lua(c.call), c.error);
    for (const char* call :
         {"ex_node_schedule(nil, record, 1, 'k')", "ex_node_scheduleOnce(42, record, 1, 'k')",
          "ex_node_unschedule({}, 'k')", "ex_node_unschedule()"}) {
        std::string error = Lua(call);
        EXPECT_THAT(error, HasSubstr("bad argument #1")) << call;
    }
    host::FrameLoop::Get().advance(2);
    EXPECT_EQ(Number("#calls"), 0);
    EXPECT_FALSE(node->isScheduled("k"));
}

}  // namespace
