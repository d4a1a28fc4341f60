/*
 * Tests the script engine's contract: how script files and strings are found, decrypted and run,
 * how results and errors are reported, and how functions and nodes pass between C++ and Lua. Each
 * test works on the one shared engine, with a temporary folder as package root and a capture of
 * the engine log. A failed run returns 0, the same as a script without a result, so the log is
 * what tells the two apart. The fixture also checks after every test that the Lua stack has its
 * former height.
 */
#include "platform/script/ScriptEngine.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <string>
#include <vector>

#include "host/script/Xxtea.h"
#include "platform/files/Files.h"
#include "platform/scene/Node.h"
#include "simulator/core/FrameStepper.h"
#include "simulator/log/LogCapture.h"
#include "support/TestSupport.h"

using host::Files;
using host::ScriptEngine;
using testing_support::TempDir;

namespace {

const char kKey[] = "kqa315";
const char kSign[] = "cegdzcq";

class ScriptEngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Files::Get().setPackageRoot(dir.path());
        engine->setKeyAndSign(kKey, kSign);
        // Recorded last in the setup; the teardown and several tests compare the stack height with
        // it.
        top = lua_gettop(L);
    }
    void TearDown() override {
        EXPECT_EQ(lua_gettop(L), top) << "the stack is left as it was";
        engine->clean();
        // The temporary folder is deleted with the fixture, so the shared file lookup is pointed
        // at a path other than that folder.
        Files::Get().setPackageRoot(dir.path() + "gone");
    }
    // The engine log lines captured so far.
    std::vector<std::string> lines() const { return log.texts("engine"); }
    bool logged(const std::string& text) const { return log.contains(text, "engine"); }
    // For lines whose beginning is fixed but whose end depends on the Lua implementation, such as
    // traceback entries and the list of places searched.
    bool loggedPrefix(const std::string& prefix) const {
        for (const std::string& l : lines())
            if (l.rfind(prefix, 0) == 0)
                return true;
        return false;
    }

    // Declaration order matters: `L` is initialised from `engine`, so `engine` has to come first.
    ScriptEngine* engine = ScriptEngine::Get();
    lua_State* L = engine->state();
    TempDir dir;
    host::LogCapture log;
    int top = 0;
};

TEST_F(ScriptEngineTest, ScriptFilesReportTheirNumericResult) {
    // Stored below "lua", so "ex/enc.lua" is found only through the search path added further
    // down; the other scripts lie directly in the package root.
    dir.write("lua/ex/enc.lua", host::xxtea::EncryptFile("return 7 * 6", kKey, kSign));
    dir.write("ex/plain.lua", "return 12");
    dir.write("ex/none.lua", "local x = 1");
    dir.write("ex/text.lua", "return 'nine'");
    dir.write("ex/numtext.lua", "return '5'");
    dir.write("ex/two.lua", "return 3, 4");
    dir.write("ex/float.lua", "return 2.75");
    Files::Get().addSearchPath("lua");
    // Only the first result counts (3, 4 gives 3), fractions are cut off (2.75 gives 2), a text
    // that reads as a number is converted ('5' gives 5), and any other text or no result gives 0.
    struct Case {
        const char* file;
        int result;
    } cases[] = {
        {"ex/enc.lua", 42},    {"ex/plain.lua", 12}, {"ex/none.lua", 0},  {"ex/text.lua", 0},
        {"ex/numtext.lua", 5}, {"ex/two.lua", 3},    {"ex/float.lua", 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(engine->executeScriptFile(c.file), c.result) << c.file;
    // A result of 0 from a script that ran well must not log anything.
    EXPECT_TRUE(lines().empty());
}

TEST_F(ScriptEngineTest, FailuresReportZeroAndTheReason) {
    dir.write("ex/syntax.lua", "return (");
    // The leading sign marks a file as encrypted. With it, the rest is reported as undecryptable
    // instead of being compiled as plain Lua and failing with a syntax error.
    dir.write("ex/badenc.lua", std::string(kSign) + "not a cipher text");
    // Carries the right sign but was encrypted with a different key, so the failure has to be
    // noticed during decryption.
    dir.write("ex/wrongkey.lua", host::xxtea::EncryptFile("return 1", "otherkey", kSign));
    struct Case {
        const char* file;
        const char* line;
    } cases[] = {
        {"ex/missing.lua", "Lua error: cannot find script file \"ex/missing.lua\" in the search paths"},
        {"ex/syntax.lua", "Lua error: ex/syntax.lua:1: unexpected symbol near '<eof>'"},
        {"ex/badenc.lua", "Lua error: cannot decrypt script file \"ex/badenc.lua\""},
        {"ex/wrongkey.lua", "Lua error: cannot decrypt script file \"ex/wrongkey.lua\""},
    };
    for (const Case& c : cases) {
        // The capture accumulates, and the comparison below expects exactly one line for each
        // case.
        log.clear();
        EXPECT_EQ(engine->executeScriptFile(c.file), 0) << c.file;
        EXPECT_EQ(lines(), std::vector<std::string>{c.line});
    }
}

TEST_F(ScriptEngineTest, RaisedErrorsAreLoggedWithMessageAndTraceback) {
    dir.write("ex/raise.lua",
              "local function inner() error('boom') end\n"
              "local function outer() inner() end\n"
              "outer()\n"
              "return 5\n");
    EXPECT_EQ(engine->executeScriptFile("ex/raise.lua"), 0);
    std::vector<std::string> l = lines();
    ASSERT_GE(l.size(), 3u);
    EXPECT_EQ(l[0], "Lua error: ex/raise.lua:1: boom");
    EXPECT_EQ(l[1], "stack traceback:");
    // Lua implementations describe a local function in a traceback either by its name or by where
    // it was defined, so both forms are accepted.
    EXPECT_TRUE(loggedPrefix("\tex/raise.lua:1: in function 'inner'") ||
                loggedPrefix("\tex/raise.lua:1: in function <ex/raise.lua:1>"));
    EXPECT_TRUE(loggedPrefix("\tex/raise.lua:3: in main chunk"));
}

TEST_F(ScriptEngineTest, ErrorValuesThatAreNotTextsAreDescribed) {
    // Numbers and values with a working __tostring are logged as text; others are described by
    // their type. Level 0 in error(17, 0) keeps the source position from being put before the
    // number. A __tostring that returns a table must itself be caught and reported.
    struct Case {
        const char* code;
        const char* line;
    } cases[] = {
        {"error({})", "Lua error: (error object is a table value)"},
        {"error(nil)", "Lua error: (error object is a nil value)"},
        {"error(true)", "Lua error: (error object is a boolean value)"},
        {"error(17, 0)", "Lua error: 17"},
        {"error(setmetatable({}, {__tostring = function() return 'custom' end}))", "Lua error: custom"},
        {"error(setmetatable({}, {__tostring = function() return {} end}))",
         "Lua error: (error object has a bad __tostring)"},
    };
    for (const Case& c : cases) {
        log.clear();
        EXPECT_EQ(engine->executeString(c.code), 0) << c.code;
        // Stops here if nothing was logged, because the next line indexes the first entry.
        ASSERT_FALSE(lines().empty()) << c.code;
        EXPECT_EQ(lines()[0], c.line);
        EXPECT_TRUE(logged("stack traceback:")) << c.code;
    }
}

TEST_F(ScriptEngineTest, RequireFindsModulesThroughTheSearchPaths) {
    dir.write("lua/game/util.lua", "return { twice = function(x) return 2 * x end }");
    dir.write("lua/game/secret.lua", host::xxtea::EncryptFile("return { value = 99 }", kKey, kSign));
    // The same module exists in the package root and below "lua". The root is searched first, so
    // its copy must win.
    dir.write("game/shadow.lua", "return { from = 'package root' }");
    dir.write("lua/game/shadow.lua", "return { from = 'lua' }");
    dir.write("lua/game/broken.lua", "return {");
    Files::Get().addSearchPath("lua");
    EXPECT_EQ(engine->executeString("return require('game.util').twice(21)"), 42);
    EXPECT_EQ(engine->executeString("return require('game.secret').value"), 99);
    EXPECT_EQ(engine->executeString("return require('game.shadow').from == 'package root' and 1 or 0"), 1);
    // A second require returns the table loaded the first time, so the two compare equal; loading
    // the file again would give a different table.
    EXPECT_EQ(engine->executeString("return require('game.util') == require('game.util') and 1 or 0"), 1);
    EXPECT_TRUE(lines().empty());

    EXPECT_EQ(engine->executeString("require('game.nothere')"), 0);
    EXPECT_TRUE(loggedPrefix("Lua error: [string \"string\"]:1: module 'game.nothere' not found:"));
    EXPECT_TRUE(logged("\tno file 'game/nothere.lua' in the search paths"));

    log.clear();
    EXPECT_EQ(engine->executeString("require('game.broken')"), 0);
    EXPECT_TRUE(loggedPrefix("Lua error: error loading module 'game.broken': game/broken.lua:1:"));
}

TEST_F(ScriptEngineTest, PrintGoesToTheEngineLog) {
    engine->executeString("print('hello', 1, nil, true)");
    engine->executeString("print()");
    // Arguments are converted to text and joined with tabs, and a call without arguments still
    // logs one empty line.
    EXPECT_EQ(lines(), (std::vector<std::string>{"hello\t1\tnil\ttrue", ""}));
}

TEST_F(ScriptEngineTest, FunctionRegistryCallsByHandler) {
    ASSERT_EQ(luaL_dostring(L, "calls = {} return function(a, b) calls[#calls + 1] = a return a + b end"), 0);
    // Registering leaves the function on the stack, hence the pop. From then on the engine's own
    // reference keeps it callable.
    int add = engine->registerFunction(L, -1);
    lua_pop(L, 1);
    ASSERT_GT(add, 0);
    lua_pushinteger(L, 1);
    // 0 is the "no function" answer, which is why valid handlers have to be greater than 0.
    EXPECT_EQ(engine->registerFunction(L, -1), 0);  // not a function
    lua_pop(L, 1);

    // Arguments are pushed in order and their number is passed to the call, which takes them off
    // the stack again: 2 + 3 gives 5 and the height is back at `top`.
    engine->pushNumber(2);
    engine->pushNumber(3);
    EXPECT_EQ(engine->callFunctionByHandler(add, 2), 5);
    EXPECT_EQ(lua_gettop(L), top);

    ASSERT_EQ(luaL_dostring(L, "return function(x) error({code = x}) end"), 0);
    int raise = engine->registerFunction(L, -1);
    lua_pop(L, 1);
    EXPECT_NE(raise, add);
    engine->pushNumber(1);
    EXPECT_EQ(engine->callFunctionByHandler(raise, 1), 0);
    EXPECT_EQ(lines().at(0), "Lua error: (error object is a table value)");
    EXPECT_TRUE(logged("stack traceback:"));
    EXPECT_EQ(lua_gettop(L), top);

    log.clear();
    engine->releaseFunction(add);
    engine->pushNumber(2);
    engine->pushNumber(3);
    // Calling a released handler must still remove the two pushed arguments, or the stack would
    // grow with every such call.
    EXPECT_EQ(engine->callFunctionByHandler(add, 2), 0);
    EXPECT_EQ(lines(), std::vector<std::string>{"Lua error: no function for handler " + std::to_string(add)});
    EXPECT_EQ(lua_gettop(L), top);
    // One entry, from the first call: the released function did not run again.
    EXPECT_EQ(engine->executeString("return #calls"), 1);
}

// A node that tells when it is gone.
class Probe : public host::Node {
  public:
    // The flag is written from the destructor, so it has to outlive the node.
    explicit Probe(bool* deleted) : deleted_(deleted) {}

  protected:
    ~Probe() override { *deleted_ = true; }

  private:
    bool* deleted_;
};

TEST_F(ScriptEngineTest, NodeValuesKeepTheirNodeAliveUntilCollected) {
    bool deleted = false;
    Probe* node = new Probe(&deleted);
    ScriptEngine::pushNode(L, node);
    lua_setglobal(L, "held");
    // One reference from `new` and one taken by the Lua value.
    EXPECT_EQ(node->referenceCount(), 2u);
    node->release();  // Lua holds the only reference now
    EXPECT_FALSE(deleted);

    // The same node is the same value.
    ScriptEngine::pushNode(L, node);
    lua_getglobal(L, "held");
    EXPECT_TRUE(lua_rawequal(L, -1, -2));
    EXPECT_EQ(ScriptEngine::toNode(L, -1), node);
    lua_pop(L, 2);
    EXPECT_EQ(node->referenceCount(), 1u);

    // Full collections leave the node alone while the global refers to it. Once that is nil,
    // collecting the value releases the last reference.
    engine->executeString("collectgarbage() collectgarbage()");
    EXPECT_FALSE(deleted);
    engine->executeString("held = nil collectgarbage() collectgarbage()");
    EXPECT_TRUE(deleted);

    ScriptEngine::pushNode(L, nullptr);
    EXPECT_TRUE(lua_isnil(L, -1));
    lua_pop(L, 1);
}

TEST_F(ScriptEngineTest, ConversionOfValuesThatAreNotNodesFails) {
    // Includes full userdata of other kinds: a file handle, which has its own metatable, and a
    // proxy with an empty one. Being userdata is therefore not enough to pass as a node.
    const char* values[] = {"return 1",     "return 'node'",         "return {}", "return io.stdout",
                            "return print", "return newproxy(true)", "return nil"};
    for (const char* code : values) {
        ASSERT_EQ(luaL_dostring(L, code), 0) << code;
        EXPECT_EQ(ScriptEngine::toNode(L, -1), nullptr) << code;
        lua_pop(L, 1);
    }
    // A light userdata is a bare pointer, here to something that isn't a node, so it must be
    // rejected without being followed.
    lua_pushlightuserdata(L, &values);
    EXPECT_EQ(ScriptEngine::toNode(L, -1), nullptr);
    lua_pop(L, 1);
    EXPECT_EQ(ScriptEngine::toNode(L, 99), nullptr);  // nothing there

    // Raised errors name the expected type and what came instead.
    struct Case {
        // In the last case the node is called with a colon, and the message doesn't count the
        // receiver: argument 1 is the child. Elsewhere the node is the first argument itself.
        const char* code;
        const char* message;
    } cases[] = {
        {"engine.setPosition(5, 1, 2)", "bad argument #1 to 'setPosition' (Node expected, got number)"},
        {"engine.setPosition(io.stdout, 1, 2)",
         "bad argument #1 to 'setPosition' (Node expected, got userdata)"},
        {"engine.setText(engine.newNode(), 'x')", "bad argument #1 to 'setText' (Label expected, got Node)"},
        {"engine.runScene(engine.newLayer())", "bad argument #1 to 'runScene' (Scene expected, got Layer)"},
        {"engine.setPosition(engine.newNode(), 'a', 2)",
         "bad argument #2 to 'setPosition' (number expected, got string)"},
        {"engine.newLabel({})", "bad argument #1 to 'newLabel' (string expected, got table)"},
        {"engine.setVisible(engine.newNode(), 1)",
         "bad argument #2 to 'setVisible' (boolean expected, got number)"},
        {"local n = engine.newNode() n:addChild(n)",
         "bad argument #1 to 'addChild' (node cannot be added below itself)"},
    };
    for (const Case& c : cases) {
        // pcall turns the raised error into a return value, so the message can be read from the
        // stack; `e` is nil if nothing was raised.
        std::string code = std::string("local ok, e = pcall(function() ") + c.code + " end) return e";
        ASSERT_EQ(luaL_dostring(L, code.c_str()), 0) << c.code;
        // Copied before the pop, because Lua may free the text once it is off the stack.
        std::string message = lua_isstring(L, -1) ? lua_tostring(L, -1) : "(no message)";
        lua_pop(L, 1);
        // Searched for, not compared, since Lua may put a source position in front of the message.
        EXPECT_NE(message.find(c.message), std::string::npos) << c.code << "\n got: " << message;
    }
    // Lets the release pool drop the nodes that the cases created.
    host::StepFrames(1);
}

}  // namespace
