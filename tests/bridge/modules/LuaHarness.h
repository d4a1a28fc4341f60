// Runs Lua chunks on the script engine's state and reports errors as text, for the module tests.
#pragma once

#include <lua.hpp>
#include <string>

#include "platform/script/ScriptEngine.h"

namespace modules_test {

inline lua_State* L() {
    return host::ScriptEngine::Get()->state();
}

// "" when the chunk ran, else the error message.
inline std::string Lua(const std::string& code) {
    lua_State* s = L();
    int top = lua_gettop(s);
    std::string error;
    if (luaL_loadbuffer(s, code.data(), code.size(), "=test") || lua_pcall(s, 0, 0, 0)) {
        const char* m = lua_tostring(s, -1);
        error = m ? m : "(no message)";
    }
    lua_settop(s, top);
    return error;
}

// The value of a Lua expression as a number (NaN when it is not one).
inline double Number(const std::string& expression) {
    lua_State* s = L();
    int top = lua_gettop(s);
    std::string code = "return " + expression;
    double v = 0.0 / 0.0;
    if (luaL_loadbuffer(s, code.data(), code.size(), "expr") == 0 && lua_pcall(s, 0, 1, 0) == 0 &&
        lua_isnumber(s, -1))
        v = lua_tonumber(s, -1);
    lua_settop(s, top);
    return v;
}

}  // namespace modules_test
