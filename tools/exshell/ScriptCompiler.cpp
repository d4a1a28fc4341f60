#include "exshell/ScriptCompiler.h"

#include <lua.hpp>

namespace exshell {

ScriptCompiler::ScriptCompiler() : L_(luaL_newstate()) {}

ScriptCompiler::~ScriptCompiler() {
    if (L_)
        lua_close(L_);
}

bool ScriptCompiler::compile(const std::string& code, const std::string& name, std::string* why) {
    if (!L_) {
        *why = name + ": no memory for a Lua state";
        return false;
    }
    // "=?" keeps the message free of a shortened chunk name; the full name goes in front instead.
    if (luaL_loadbuffer(L_, code.data(), code.size(), "=?") == 0) {
        lua_pop(L_, 1);
        return true;
    }
    std::string message = lua_isstring(L_, -1) ? lua_tostring(L_, -1) : "cannot be compiled";
    lua_pop(L_, 1);
    if (message.rfind("?:", 0) == 0)
        message.erase(0, 2);
    *why = name + ":" + message;
    return false;
}

}  // namespace exshell
