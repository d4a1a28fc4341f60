// Compiles Lua source with LuaJIT's own parser, as a device does before it runs a script, and
// never runs it. One Lua state serves every file given to one compiler. Not thread-safe: one
// thread per compiler.
#pragma once

#include <string>

struct lua_State;

namespace exshell {

class ScriptCompiler {
  public:
    ScriptCompiler();
    ~ScriptCompiler();
    ScriptCompiler(const ScriptCompiler&) = delete;
    ScriptCompiler& operator=(const ScriptCompiler&) = delete;

    // False when no Lua state could be made (no memory); compile() then refuses everything.
    bool ready() const { return L_ != nullptr; }

    // True when `code` compiles. False with `why` (not null) set to "NAME:LINE: message", `name`
    // being the file as the caller shows it.
    bool compile(const std::string& code, const std::string& name, std::string* why);

  private:
    lua_State* L_;
};

}  // namespace exshell
