/*
 * Lets scripts load skeleton and texture data, build armature displays from it, and play, stop or
 * dispose of them. The functions share one factory, so data must be loaded before a build can use
 * it. A built display goes to the script as a node and comes back as argument 1 of the play, stop
 * and dispose calls.
 */
#include "bridge/modules/DragonBonesModule.h"

#include "bridge/modules/ModuleArgs.h"
#include "platform/bones/Factory.h"
#include "platform/script/ScriptEngine.h"

using host::bones::ArmatureDisplay;
using host::bones::Factory;

namespace {

// The one factory of the process: created by the first call that needs it, never destroyed.
Factory* TheFactory() {
    Factory* f = Factory::Instance();
    return f ? f : Factory::CreateInstance();
}

// The display at argument 1, or null for nil (the caller then does nothing). Any other value
// that is not an armature display is an argument error.
ArmatureDisplay* OptionalDisplay(lua_State* L) {
    if (lua_isnoneornil(L, 1))
        return nullptr;
    // The cast relies on checkNode testing the value against kTypeName; without that name, another
    // kind of node could be cast to a display.
    return static_cast<ArmatureDisplay*>(host::ScriptEngine::checkNode(L, 1, ArmatureDisplay::kTypeName));
}

int lua_dbf_loadData(lua_State* L) {
    std::string skeleton = modules::CheckText(L, 1, "dbf_loadData", "skeleton data file");
    // Both paths are checked before either is loaded, so a wrong second argument leaves the
    // factory untouched.
    std::string atlas = modules::CheckText(L, 2, "dbf_loadData", "texture atlas file");
    Factory* f = TheFactory();
    f->loadDragonBonesData(skeleton, "", 1.0f);
    f->loadTextureAtlasData(atlas, "", 1.0f);
    return 0;
}

int lua_dbf_loadDragonbonesData(lua_State* L) {
    std::string file = modules::CheckText(L, 1, "dbf_loadDragonbonesData", "skeleton data file");
    TheFactory()->loadDragonBonesData(file, "", 1.0f);
    return 0;
}

int lua_dbf_loadTextureAtlasData(lua_State* L) {
    std::string file = modules::CheckText(L, 1, "dbf_loadTextureAtlasData", "texture atlas file");
    TheFactory()->loadTextureAtlasData(file, "", 1.0f);
    return 0;
}

int lua_dbf_buildArmatureDisplay(lua_State* L) {
    std::string armature = modules::CheckText(L, 1, "dbf_buildArmatureDisplay", "armature name");
    // Only a call with exactly three arguments names the data; the third is never used.
    std::string data;
    // With ("hero", "pack") the second argument is ignored and data stays empty; with ("hero",
    // "pack", 0) data is "pack". A nil second of three is an error.
    if (lua_gettop(L) == 3)
        data = modules::CheckText(L, 2, "dbf_buildArmatureDisplay", "data name");
    ArmatureDisplay* display = TheFactory()->buildArmatureDisplay(armature, data, "", "");
    // A failed build returns no value and raises no error, so the script's variable becomes nil.
    if (!display)
        return 0;
    host::ScriptEngine::pushNode(L, display);
    return 1;
}

int lua_dbf_playAnimation(lua_State* L) {
    ArmatureDisplay* display = OptionalDisplay(L);
    // This comes before the name check, so with a nil display even a missing name raises no error.
    if (!display)
        return 0;
    std::string name = modules::CheckText(L, 2, "dbf_playAnimation", "animation name");
    if (auto* animation = display->getAnimation())
        animation->play(name, -1);
    return 0;
}

int lua_dbf_stopAnimation(lua_State* L) {
    ArmatureDisplay* display = OptionalDisplay(L);
    if (!display)
        return 0;
    // The name is required: a call without it raises an error and does not stop whatever is
    // playing.
    std::string name = modules::CheckText(L, 2, "dbf_stopAnimation", "animation name");
    if (auto* animation = display->getAnimation())
        animation->stop(name);
    return 0;
}

int lua_dbf_clear(lua_State*) {
    // The steps of dbf_clearFactory and dbf_clearObjectPool, in that order.
    TheFactory()->clear(true);
    host::bones::clearPool(host::bones::kAllClasses);
    return 0;
}

int lua_dbf_clearFactory(lua_State*) {
    TheFactory()->clear(true);
    return 0;
}

int lua_dbf_clearObjectPool(lua_State*) {
    // The pools belong to the runtime, not the factory: no factory is created for them.
    host::bones::clearPool(host::bones::kAllClasses);
    return 0;
}

int lua_dbf_dispose(lua_State* L) {
    // Since nil is accepted, a script may pass on the result of a failed build untested.
    if (ArmatureDisplay* display = OptionalDisplay(L))
        display->dispose(true);
    return 0;
}

}  // namespace

int lua_dragonbones_module_register(lua_State* L) {
    static const luaL_Reg functions[] = {
        {"dbf_loadData", lua_dbf_loadData},
        {"dbf_loadDragonbonesData", lua_dbf_loadDragonbonesData},
        {"dbf_loadTextureAtlasData", lua_dbf_loadTextureAtlasData},
        {"dbf_buildArmatureDisplay", lua_dbf_buildArmatureDisplay},
        {"dbf_playAnimation", lua_dbf_playAnimation},
        {"dbf_stopAnimation", lua_dbf_stopAnimation},
        {"dbf_clear", lua_dbf_clear},
        {"dbf_clearFactory", lua_dbf_clearFactory},
        {"dbf_clearObjectPool", lua_dbf_clearObjectPool},
        {"dbf_dispose", lua_dbf_dispose},
    };
    // Each name becomes a global of this state, replacing a global already so named.
    for (const auto& f : functions) {
        lua_pushcclosure(L, f.func, 0);
        lua_setfield(L, LUA_GLOBALSINDEX, f.name);
    }
    return 1;
}
