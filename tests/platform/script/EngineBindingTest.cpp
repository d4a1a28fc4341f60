/*
 * Runs Lua code in the shared script engine and checks from C++ what its engine bindings did to
 * the scene graph, the files and the global table. The first test writes a picture and a main
 * script to a temporary package folder, runs the script, steps a frame so that the requested scene
 * starts, and then inspects the nodes and their lifetime from both sides. The engine, files and
 * view are process-wide, so the settings a script depends on are made before it runs.
 */
#include <gtest/gtest.h>
#include <lua.hpp>

#include <string>

#include "platform/files/Files.h"
#include "platform/image/ImageLoader.h"
#include "platform/scene/GlView.h"
#include "platform/scene/Label.h"
#include "platform/scene/Node.h"
#include "platform/scene/SceneManager.h"
#include "platform/scene/Sprite.h"
#include "platform/script/ScriptEngine.h"
#include "simulator/core/FrameStepper.h"
#include "simulator/log/LogCapture.h"
#include "support/TestSupport.h"

#include <stb/stb_image_write.h>

using host::ScriptEngine;

namespace {

// Write callback for the PNG encoder; `context` is the std::string to fill. It appends, so output
// arriving in several chunks would be joined in order.
void Append(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

// A first scene as a game would write it; asserts inside Lua report through the engine log.
const char kMainScript[] = R"(
local w, h = engine.frameSize()
assert(w == 1280 and h == 720, "frame size")
assert(engine.runningScene() == nil, "no scene yet")

local scene = engine.newScene()
local layer = engine.newLayer()
local label = engine.newLabel("Loading", "", 24)
local logo = engine.newSprite("pics/logo.png")
assert(logo, "sprite")
assert(engine.newSprite("pics/none.png") == nil, "missing picture gives nil")
assert(engine.typeName(logo) == "Sprite" and label:typeName() == "Label")
local lw, lh = logo:contentSize()
assert(lw == 4 and lh == 2, "picture size")

scene:addChild(layer)
layer:addChild(label, 2)
engine.addChild(layer, logo)
label:setPosition(w / 2, h / 2)
label:setAnchorPoint(0, 1)
label:setScale(2)
logo:setScale(0.5, 3)
logo:setVisible(false)
label:setText("Ready")
label:setName("status")
local x, y = label:getPosition()
assert(x == 640 and y == 360)
local sx, sy = logo:getScale()
assert(sx == 0.5 and sy == 3)
assert(#layer:children() == 2 and label:parent() == layer)
assert(label:getText() == "Ready" and not logo:isVisible())
engine.runScene(scene)
game = { scene = scene, layer = layer, label = label, logo = logo }
return 1
)";

TEST(EngineBinding, ScriptBuildsAndShowsItsFirstScene) {
    testing_support::TempDir dir;
    host::Files::Get().setPackageRoot(dir.path());
    std::string png;
    // 4 x 2 pixels of 4 bytes each, 32 bytes in all; the 16 passed to the encoder is the length of
    // one row. The script asserts the same 4 x 2 as the sprite's size.
    std::string pixels(4 * 2 * 4, '\x7f');
    stbi_write_png_to_func(Append, &png, 4, 2, 4, pixels.data(), 16);
    dir.write("pics/logo.png", png);
    dir.write("ex/main.lua", kMainScript);
    // The script asserts this frame size at its very start, so it has to be set before the script
    // runs.
    host::GlView::Get().setFrameSize(1280, 720);

    host::LogCapture log;
    ScriptEngine* engine = ScriptEngine::Get();
    // The script's last statement returns 1, so this result means that every assert in it passed.
    // If one failed, the captured log tells which.
    ASSERT_EQ(engine->executeScriptFile("ex/main.lua"), 1) << ::testing::PrintToString(log.texts("engine"));
    host::StepFrames(1);  // the scene change and the release pool

    host::Scene* scene = host::SceneManager::Get().runningScene();
    ASSERT_NE(scene, nullptr);
    ASSERT_EQ(scene->children().size(), 1u);
    host::Node* layer = scene->children()[0];
    ASSERT_EQ(layer->children().size(), 2u);
    host::Label* label = nullptr;
    host::Node* logo = nullptr;
    // Children are sorted by z, so the logo at 0 comes before the label at 2 although it was added
    // later. Looking them up by type keeps the checks independent of that order.
    for (host::Node* child : layer->children()) {
        if (std::string(child->typeName()) == "Label")
            label = static_cast<host::Label*>(child);
        else
            logo = child;
    }
    ASSERT_NE(label, nullptr);
    ASSERT_STREQ(logo->typeName(), "Sprite");
    EXPECT_EQ(label->text(), "Ready");
    EXPECT_EQ(label->name(), "status");
    EXPECT_EQ(label->position().x, 640);
    EXPECT_EQ(label->anchorPoint().y, 1);
    EXPECT_EQ(label->scaleY(), 2);
    EXPECT_FALSE(logo->isVisible());
    EXPECT_EQ(label->zOrder(), 2);
    // The comparison can come out true only if the binding gives Lua the same value for the same
    // node on each push.
    EXPECT_EQ(engine->executeString("return engine.runningScene() == game.scene and 1 or 0"), 1);

    // Removal from Lua: the nodes stay alive while Lua holds them.
    EXPECT_EQ(engine->executeString("game.layer:removeChild(game.logo) game.label:removeFromParent()"
                                    " return #game.layer:children()"),
              0);
    // Results reach C++ as integers, so the scale 0.5 arrives as 0, while -1 would mean that the
    // label still had a parent. The next line doubles the scale to get a whole 1.
    EXPECT_EQ(engine->executeString("return game.label:parent() == nil and game.logo:getScale() or -1"), 0);
    EXPECT_EQ(engine->executeString("local sx = game.logo:getScale() return sx * 2"), 1);
    EXPECT_EQ(
        engine->executeString("engine.replaceScene(engine.newScene()) game = nil collectgarbage() return 1"),
        1);
    host::StepFrames(1);
    // Compared as an address only, since the old scene may be gone by now. The new scene was
    // created while the old one was still running, so the two can't share an address.
    EXPECT_NE(host::SceneManager::Get().runningScene(), scene);
    host::ImageLoader::Get().clearCache();
}

// A script names files under the app's writable folder (a download's target) through the engine.
TEST(EngineBinding, ScriptWritesUnderTheWritablePath) {
    testing_support::TempDir dir;
    host::Files& files = host::Files::Get();
    // Saved because the writable path is process-wide; it is restored before the check on the
    // file.
    std::string before = files.writablePath();
    // Nothing in this test creates "data", and the script appends the file name directly to the
    // path. The engine therefore has to provide both the folder and the trailing separator.
    files.setWritablePath(dir.path() + "/data");
    EXPECT_EQ(ScriptEngine::Get()->executeString("local f = io.open(engine.writablePath() .. 'save.txt', 'w')"
                                                 " f:write('level 3') f:close() return 1"),
              1);
    files.setWritablePath(before);
    EXPECT_EQ(dir.read("data/save.txt"), "level 3");
}

TEST(EngineBinding, OptionalBindingsAddNothingOnTheHost) {
    lua_State* L = ScriptEngine::Get()->state();
    // Counts the names in the global table before and after registering. `n` is a local and
    // doesn't count itself.
    ASSERT_EQ(luaL_dostring(L, "local n = 0 for k in pairs(_G) do n = n + 1 end return n"), 0);
    lua_Integer before = lua_tointeger(L, -1);
    // The Lua state is shared, so each result is popped to leave its stack as it was found.
    lua_pop(L, 1);
    host::RegisterOptionalBindings(L);
    ASSERT_EQ(luaL_dostring(L, "local n = 0 for k in pairs(_G) do n = n + 1 end return n"), 0);
    EXPECT_EQ(lua_tointeger(L, -1), before);
    lua_pop(L, 1);
}

}  // namespace
