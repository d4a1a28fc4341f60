// Argument checks shared by the script modules. A wrong argument raises a Lua error in the calling
// script ("bad argument #2 to 'ex_node_schedule' (function expected, got nil)"), never a crash.
#pragma once

#include <lua.hpp>
#include <string>

namespace modules {

// Raises the argument error; does not return.
inline int ArgError(lua_State* L, int index, const char* function, const char* expected) {
    return luaL_error(L, "bad argument #%d to '%s' (%s expected, got %s)", index, function, expected,
                      luaL_typename(L, index));
}

// A text argument: a string, or a number in its text form (Lua's own rule for strings).
inline std::string CheckText(lua_State* L, int index, const char* function, const char* expected) {
    if (!lua_isstring(L, index))
        ArgError(L, index, function, expected);
    size_t len = 0;
    const char* s = lua_tolstring(L, index, &len);
    return std::string(s, len);
}

}  // namespace modules
