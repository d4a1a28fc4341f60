/*
 * Runs Lua text on the script engine's own state and returns the first result as a string.
 * LuaNumber wraps its expression in a chunk, sends it through RunLua and parses the text that
 * comes back.
 */
#include "support/LuaRun.h"

#include <lua.hpp>

#include <cmath>
#include <cstdlib>

#include "platform/script/ScriptEngine.h"

namespace testing_support {

std::string RunLua(const std::string& code) {
    lua_State* l = host::ScriptEngine::Get()->state();
    int top = lua_gettop(l);
    std::string out;
    // Whichever call ends the condition leaves one value on top, the error or the single result
    // asked for, so index -1 is valid in every branch.
    if (luaL_loadbuffer(l, code.data(), code.size(), "=test") || lua_pcall(l, 0, 1, 0)) {
        const char* m = lua_tostring(l, -1);
        out = std::string("error: ") + (m ? m : "(error without a text)");
    } else if (lua_isnil(l, -1)) {
        out = "nil";
    } else {
        size_t len = 0;
        const char* s = lua_tolstring(l, -1, &len);
        out = s ? std::string(s, len) : std::string(luaL_typename(l, -1));
    }
    lua_settop(l, top);
    return out;
}

double LuaNumber(const std::string& expression) {
    // Formatted in full, since Lua's own number to text conversion keeps only 14 digits.
    std::string text =
        RunLua("local v = tonumber((" + expression + ")) if v then return string.format('%.17g', v) end");
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // For "nil" or "error: ..." strtod stops at the first character, so *end is not zero and the
    // result is NaN.
    return (text.empty() || *end != '\0') ? std::nan("") : v;
}

}  // namespace testing_support
