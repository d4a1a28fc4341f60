#include "support/LuaRun.h"

#include <gtest/gtest.h>

#include <lua.hpp>

#include "platform/script/ScriptEngine.h"

namespace testing_support {

std::string RunLua(const std::string& code) {
    lua_State* l = host::ScriptEngine::Get()->state();
    int top = lua_gettop(l);
    if (luaL_loadstring(l, code.c_str()) || lua_pcall(l, 0, 1, 0)) {
        std::string err = lua_tostring(l, -1) ? lua_tostring(l, -1) : "(error without a text)";
        lua_settop(l, top);
        ADD_FAILURE() << err;
        return "<error>";
    }
    std::string out;
    if (lua_isnil(l, -1)) {
        out = "nil";
    } else {
        size_t len = 0;
        const char* s = lua_tolstring(l, -1, &len);
        out = s ? std::string(s, len) : std::string(luaL_typename(l, -1));
    }
    lua_settop(l, top);
    return out;
}

}  // namespace testing_support
