// The Lua script engine: the process's one LuaJIT state and what the system asks of it.
// Main thread only.
#pragma once

#include <string>

struct lua_State;

namespace host {

class Node;

class ScriptEngine {
  public:
    // Created on first use, with the standard libraries, the core `engine` binding, a `require`
    // that searches the search paths, and "print" routed to the engine log.
    static ScriptEngine* Get();
    lua_State* state() const { return L_; }

    // Makes this the engine's active script engine, as the start sequence does before its first
    // script. The host engine records it but does not refuse scripts before it.
    void makeActive();
    bool isActive() const { return active_; }

    // Scripts beginning with `sign` are decrypted with `key` before loading (see Xxtea.h for the
    // file layout); others load as they are.
    void setKeyAndSign(const std::string& key, const std::string& sign);

    // Runs a file found through the search paths. Returns the script's numeric result (0 when it
    // returns none), or 0 when the file is missing, fails to load or raises (the reason goes to
    // the engine log with a traceback).
    int executeScriptFile(const std::string& name);
    int executeString(const std::string& code, const std::string& chunkName = "string");
    // Loads a script file's chunk (decrypting when signed) and pushes it; false with a message
    // pushed instead on failure.
    bool loadScriptFile(lua_State* L, const std::string& name);

    // Function registry: registers the function at `index` and returns its handler (> 0), or 0
    // when the value is not a function.
    int registerFunction(lua_State* L, int index);
    void releaseFunction(int handler);
    // Calls the handler's function with the `nargs` values on top of the stack, in protected mode
    // with a traceback; a script error goes to the engine log. Returns the numeric result or 0.
    int callFunctionByHandler(int handler, int nargs);
    void pushNumber(double value);
    void clean();  // empties the Lua stack

    // Nodes as Lua values: a pushed node is retained until Lua collects the value.
    static void pushNode(lua_State* L, Node* node);
    // The node at `index`, or null when the value is not a node.
    static Node* toNode(lua_State* L, int index);
    // Like toNode but raises a Lua argument error ("Sprite expected, got number") when it is not a
    // node, or not of the given typeName (exact match; null or "Node" accepts every node).
    static Node* checkNode(lua_State* L, int index, const char* typeName = nullptr);

  private:
    ScriptEngine();
    lua_State* L_ = nullptr;
    bool active_ = false;
    std::string key_, sign_;
};

// Registers the engine's optional Lua binding modules into the state (the device registers its
// engine's modules here). The host layer has none beyond the core `engine` table, which comes
// with the script engine itself.
void RegisterOptionalBindings(lua_State* L);

}  // namespace host
