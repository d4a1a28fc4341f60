/*
 * Drives the ten dbf_ Lua functions against the bone animation runtime: scripts load skeleton and
 * atlas files, build a display by armature name, then play, stop or dispose it. Loaded data lives
 * in one process-wide factory, created by the first call that needs it, while disposed objects go
 * to a separate pool. Both outlive a test, so the fixture clears them. Scripts leave displays in
 * Lua globals, and the tests read those back to check the native objects. File problems are logged
 * and the script goes on, whereas wrong argument types raise Lua errors.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lua.hpp>

#include "bridge/modules/DragonBonesModule.h"
#include "platform/bones/Factory.h"
#include "platform/files/Files.h"
#include "platform/scene/Node.h"
#include "platform/script/ScriptEngine.h"
#include "simulator/core/FrameStepper.h"
#include "simulator/log/LogCapture.h"
#include "support/BonesFixtures.h"
#include "support/LuaRun.h"

namespace {

using host::bones::ArmatureDisplay;
using host::bones::Factory;
using ::testing::HasSubstr;
using testing_support::LuaNumber;
using testing_support::RunLua;

// Turns a Lua global into a display, or null if it is nil or another kind of node. The type name
// is checked before the static_cast, which checks nothing itself. Popping keeps the Lua stack
// level, and the node stays usable because the global still holds it.
ArmatureDisplay* Display(const char* global) {
    lua_State* L = host::ScriptEngine::Get()->state();
    lua_getglobal(L, global);
    host::Node* n = host::ScriptEngine::toNode(L, -1);
    lua_pop(L, 1);
    return n && std::string(n->typeName()) == ArmatureDisplay::kTypeName ? static_cast<ArmatureDisplay*>(n)
                                                                         : nullptr;
}

class DragonBonesModuleTest : public ::testing::Test {
  protected:
    // The pool is emptied once the factory is gone, so the pool counts in the tests below start
    // from zero.
    void SetUp() override {
        bones_test::WriteFiles(dir);
        host::Files::Get().setPackageRoot(dir.path());
        Factory::DestroyInstance();  // every test starts as the process does: no factory yet
        host::bones::clearPool();
        lua_dragonbones_module_register(host::ScriptEngine::Get()->state());
    }
    void TearDown() override {
        // One nil assigned to five names clears them all. The Lua references go first, then a
        // frame runs, and the factory is destroyed last.
        RunLua("d, e, hero, villain, plain = nil collectgarbage()");
        host::StepFrames(1);
        Factory::DestroyInstance();
    }
    testing_support::TempDir dir;
};

TEST_F(DragonBonesModuleTest, RegistersTenGlobalFunctions) {
    for (const char* name : {"dbf_loadData", "dbf_loadDragonbonesData", "dbf_loadTextureAtlasData",
                             "dbf_buildArmatureDisplay", "dbf_playAnimation", "dbf_stopAnimation",
                             "dbf_clear", "dbf_clearFactory", "dbf_clearObjectPool", "dbf_dispose"})
        EXPECT_EQ(RunLua(std::string("assert(type(") + name + ") == 'function')"), "nil") << name;
}

TEST_F(DragonBonesModuleTest, ClearObjectPoolCreatesNoFactory) {
    ASSERT_EQ(RunLua("dbf_clearObjectPool()"), "nil");
    EXPECT_EQ(Factory::Instance(), nullptr);
    // A nil or absent display is accepted quietly by these calls: no error is raised and no
    // factory is created.
    ASSERT_EQ(
        RunLua(
            "dbf_playAnimation(nil, 'idle') dbf_stopAnimation(nil, 'idle') dbf_dispose(nil) dbf_dispose()"),
        "nil");
    EXPECT_EQ(Factory::Instance(), nullptr);
    // Clearing the factory goes through it and so creates one, unlike clearing the pool.
    ASSERT_EQ(RunLua("dbf_clearFactory()"), "nil");
    EXPECT_NE(Factory::Instance(), nullptr);
}

TEST_F(DragonBonesModuleTest, EveryFactoryCallCreatesTheFactory) {
    for (const char* call :
         {"dbf_loadData('anim/hero_ske.json', 'anim/hero_tex.json')",
          "dbf_loadDragonbonesData('anim/none.json')", "dbf_loadTextureAtlasData('anim/none.json')",
          "dbf_buildArmatureDisplay('body')", "dbf_clear()", "dbf_clearFactory()"}) {
        // Destroying the factory before each call makes every entry prove by itself that it
        // creates one, including those that name a missing file.
        Factory::DestroyInstance();
        ASSERT_EQ(RunLua(call), "nil") << call;
        EXPECT_NE(Factory::Instance(), nullptr) << call;
    }
}

TEST_F(DragonBonesModuleTest, BuildPlayAndStopAnAnimation) {
    ASSERT_EQ(RunLua("dbf_loadData('anim/hero_ske.json', 'anim/hero_tex.json')"
                     " d = dbf_buildArmatureDisplay('body')"
                     " assert(d ~= nil)"
                     " dbf_playAnimation(d, 'jump')"),
              "nil");
    ArmatureDisplay* d = Display("d");
    ASSERT_NE(d, nullptr);
    // The atlas was loaded along with the skeleton, so the display has a texture from the start.
    EXPECT_NE(d->texture(), nullptr);
    host::bones::Animation* a = d->getAnimation();
    EXPECT_EQ(a->lastAnimationName(), "jump");
    EXPECT_EQ(a->playTimes(), 2);  // the animation's own
    // After 0.75 s one of the two passes is done, and after 1.25 s both are. One pass thus takes
    // more than 0.375 s and at most about 0.625 s; a fixture with other timing would upset these
    // checks.
    host::AdvanceSeconds(0.75);
    EXPECT_TRUE(a->isPlaying());
    EXPECT_EQ(a->completedPasses(), 1);
    host::AdvanceSeconds(0.5);
    EXPECT_TRUE(a->isCompleted());

    ASSERT_EQ(RunLua("dbf_playAnimation(d, 'idle')"), "nil");
    host::AdvanceSeconds(0.5);
    ASSERT_EQ(RunLua("dbf_stopAnimation(d, 'jump')"), "nil");  // not the one playing
    EXPECT_TRUE(a->isPlaying());
    ASSERT_EQ(RunLua("dbf_stopAnimation(d, 'idle')"), "nil");
    EXPECT_FALSE(a->isPlaying());
    // A stopped animation must hold its place, so the time read here has to be unchanged a second
    // later.
    double at = a->currentTime();
    host::AdvanceSeconds(1);
    EXPECT_DOUBLE_EQ(a->currentTime(), at);
}

TEST_F(DragonBonesModuleTest, OnlyAThreeArgumentCallNamesTheData) {
    // Both data sets have a 'body'. With two arguments the data name is ignored and the first
    // loaded set, hero, supplies it. A third argument of whatever value, such as 'ignored' or 0,
    // makes the name count. An unknown armature returns no value at all, hence select('#') being
    // 0.
    ASSERT_EQ(
        RunLua(
            "dbf_loadDragonbonesData('anim/hero_ske.json') dbf_loadDragonbonesData('anim/villain_ske.json')"
            " hero = dbf_buildArmatureDisplay('body', 'villain')"
            " villain = dbf_buildArmatureDisplay('body', 'villain', 'ignored')"
            " e = dbf_buildArmatureDisplay('cape', 'villain', 0)"
            " assert(dbf_buildArmatureDisplay('legs') == nil)"
            " assert(select('#', dbf_buildArmatureDisplay('legs')) == 0)"),
        "nil");
    ASSERT_NE(Display("hero"), nullptr);
    EXPECT_EQ(Display("hero")->dataName(), "hero");
    ASSERT_NE(Display("villain"), nullptr);
    EXPECT_EQ(Display("villain")->dataName(), "villain");
    // The search stays within the named data: villain has no 'cape', and the call does not fall
    // back to hero, which has one.
    EXPECT_EQ(Display("e"), nullptr);
}

TEST_F(DragonBonesModuleTest, LoadDataWithAMissingSkeletonStillLoadsTheAtlas) {
    host::LogCapture log;
    // The two files load independently, so a missing skeleton is logged and the atlas is still
    // registered under its name, "hero".
    ASSERT_EQ(RunLua("dbf_loadData('anim/missing_ske.json', 'anim/hero_tex.json')"), "nil");
    EXPECT_TRUE(Factory::Instance()->dataNames().empty());
    EXPECT_EQ(Factory::Instance()->atlasNames(), std::vector<std::string>{"hero"});
    EXPECT_TRUE(log.contains("bones: cannot load skeleton data anim/missing_ske.json: file missing or empty",
                             "engine"));
}

TEST_F(DragonBonesModuleTest, BadFilesAreLoggedAndTheScriptGoesOn) {
    dir.write("bad/empty.json", "");
    dir.write("bad/text.json", "<xml/>");
    // This is valid JSON with a number where the armature name belongs, so it gets past the parser
    // and fails on its content.
    dir.write("bad/shape.json", "{\"armature\": [{\"name\": 5}]}");
    host::LogCapture log;
    ASSERT_EQ(RunLua("dbf_loadDragonbonesData('bad/empty.json') dbf_loadDragonbonesData('bad/text.json')"
                     " dbf_loadDragonbonesData('bad/shape.json') dbf_loadTextureAtlasData('bad/none.json')"
                     " dbf_loadData('bad/text.json', 'bad/shape.json')"
                     " reached = true"),
              "nil");
    EXPECT_EQ(LuaNumber("reached and 1 or 0"), 1);
    EXPECT_TRUE(Factory::Instance()->dataNames().empty());
    EXPECT_TRUE(Factory::Instance()->atlasNames().empty());
    // One log line per failed file: three skeletons, one atlas, and two from dbf_loadData, which
    // tries the second file after the first fails.
    EXPECT_EQ(log.texts("engine").size(), 6u);
}

TEST_F(DragonBonesModuleTest, DisposeClearAndThePools) {
    // After the first dispose, the later play, stop and dispose on the same display do nothing.
    // The pool count of 1 below shows that it was not put in twice.
    ASSERT_EQ(RunLua("dbf_loadData('anim/hero_ske.json', 'anim/hero_tex.json')"
                     " d = dbf_buildArmatureDisplay('body') e = dbf_buildArmatureDisplay('cape')"
                     " dbf_dispose(d)"
                     " dbf_playAnimation(d, 'idle') dbf_stopAnimation(d, 'idle') dbf_dispose(d)"),
              "nil");
    EXPECT_TRUE(Display("d")->isDisposed());
    EXPECT_EQ(host::bones::pooledObjects(), 1u);
    // dbf_clearFactory drops the loaded data but leaves the pool alone, while dbf_clear further
    // down empties both.
    ASSERT_EQ(RunLua("dbf_clearFactory()"), "nil");
    EXPECT_TRUE(Factory::Instance()->dataNames().empty());
    EXPECT_EQ(host::bones::pooledObjects(), 1u);
    ASSERT_EQ(RunLua("dbf_playAnimation(e, 'wave')"), "nil");  // a built display outlives the data
    EXPECT_TRUE(Display("e")->getAnimation()->isPlaying());
    ASSERT_EQ(RunLua("dbf_loadData('anim/hero_ske.json', 'anim/hero_tex.json') dbf_clear()"), "nil");
    EXPECT_TRUE(Factory::Instance()->dataNames().empty());
    EXPECT_TRUE(Factory::Instance()->atlasNames().empty());
    EXPECT_EQ(host::bones::pooledObjects(), 0u);
    // Disposing e adds to the pool again, so the zero that follows is the work of
    // dbf_clearObjectPool.
    ASSERT_EQ(RunLua("dbf_dispose(e) dbf_clearObjectPool()"), "nil");
    EXPECT_EQ(host::bones::pooledObjects(), 0u);
}

TEST_F(DragonBonesModuleTest, WrongArgumentsRaiseClearErrors) {
    // A plain node is a real scene node but not an armature display, so it tests the check on the
    // exact type. lua_setglobal takes the pushed node off the stack.
    host::ScriptEngine::pushNode(host::ScriptEngine::Get()->state(), host::Node::create());
    lua_setglobal(host::ScriptEngine::Get()->state(), "plain");
    struct Case {
        std::string call, error;
    } cases[] = {
        {"dbf_loadData()",
         "error: test:1: bad argument #1 to 'dbf_loadData' (skeleton data file expected, got no value)"},
        {"dbf_loadData('anim/hero_ske.json')",
         "error: test:1: bad argument #2 to 'dbf_loadData' (texture atlas file expected, got no value)"},
        {"dbf_loadDragonbonesData({})",
         "error: test:1: bad argument #1 to 'dbf_loadDragonbonesData' (skeleton data file expected, got "
         "table)"},
        {"dbf_loadTextureAtlasData(false)",
         "error: test:1: bad argument #1 to 'dbf_loadTextureAtlasData' (texture atlas file expected, got "
         "boolean)"},
        {"dbf_buildArmatureDisplay()",
         "error: test:1: bad argument #1 to 'dbf_buildArmatureDisplay' (armature name expected, got no "
         "value)"},
        {"dbf_buildArmatureDisplay('body', {}, 1)",
         "error: test:1: bad argument #2 to 'dbf_buildArmatureDisplay' (data name expected, got table)"},
    };
    // The last case passes three arguments because the data name is ignored otherwise, and a table
    // there would raise nothing.
    for (const auto& c : cases)
        EXPECT_EQ(RunLua(c.call), c.error);
    // The first check fails before anything loads, so nothing was half done.
    EXPECT_TRUE(Factory::Instance() == nullptr || Factory::Instance()->dataNames().empty());

    ASSERT_EQ(
        RunLua(
            "dbf_loadData('anim/hero_ske.json', 'anim/hero_tex.json') d = dbf_buildArmatureDisplay('body')"),
        "nil");
    // A real display is passed so that the first argument is valid and the error can come only
    // from the animation name.
    EXPECT_EQ(
        RunLua("dbf_playAnimation(d)"),
        "error: test:1: bad argument #2 to 'dbf_playAnimation' (animation name expected, got no value)");
    EXPECT_EQ(RunLua("dbf_stopAnimation(d, {})"),
              "error: test:1: bad argument #2 to 'dbf_stopAnimation' (animation name expected, got table)");
    for (const char* call : {"dbf_playAnimation(plain, 'idle')", "dbf_stopAnimation(42, 'idle')",
                             "dbf_dispose('d')", "dbf_dispose(plain)"}) {
        // Matches just the argument position, since the bad values differ in kind: a plain node, a
        // number and a string.
        EXPECT_THAT(RunLua(call), HasSubstr("bad argument #1")) << call;
    }
    // The string 'd' is not looked up as a global, so the display of that name must be untouched.
    EXPECT_FALSE(Display("d")->isDisposed());
}

}  // namespace
