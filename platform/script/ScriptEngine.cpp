// Minimal holder of the process's Lua state; the full script engine replaces this file.
#include "platform/script/ScriptEngine.h"

#include <lua.hpp>

namespace host {

ScriptEngine* ScriptEngine::Get() {
    static ScriptEngine* instance = new ScriptEngine;
    return instance;
}

ScriptEngine::ScriptEngine() {
    L_ = luaL_newstate();
    luaL_openlibs(L_);
}

void ScriptEngine::makeActive() { active_ = true; }
void ScriptEngine::setKeyAndSign(const std::string& key, const std::string& sign) {
    key_ = key;
    sign_ = sign;
}
int ScriptEngine::executeString(const std::string& code, const std::string& chunkName) {
    if (luaL_loadbuffer(L_, code.data(), code.size(), chunkName.c_str()) || lua_pcall(L_, 0, 1, 0)) {
        lua_pop(L_, 1);
        return 0;
    }
    int r = lua_isnumber(L_, -1) ? static_cast<int>(lua_tointeger(L_, -1)) : 0;
    lua_pop(L_, 1);
    return r;
}
void ScriptEngine::clean() { lua_settop(L_, 0); }
void ScriptEngine::pushNumber(double value) { lua_pushnumber(L_, value); }

}  // namespace host
