#include "platform/script/ScriptEngine.h"

#include <lua.hpp>

#include <cstdlib>
#include <cstring>
#include <string>

#include "host/script/EngineBinding.h"
#include "host/script/Xxtea.h"
#include "platform/files/Files.h"
#include "platform/log/LogSink.h"
#include "platform/scene/Node.h"

namespace host {

namespace {

// Registry keys: the addresses of these objects are unique light userdata.
char kNodeMetatableKey;
char kNodeCacheKey;
char kFunctionsKey;

// The text of an error value; values without a text (and no __tostring) get a description.
std::string ErrorText(lua_State* L, int index) {
    if (lua_type(L, index) == LUA_TSTRING || lua_type(L, index) == LUA_TNUMBER)
        return lua_tostring(L, index);
    if (luaL_callmeta(L, index, "__tostring")) {
        std::string text = lua_isstring(L, -1) ? lua_tostring(L, -1) : "(error object has a bad __tostring)";
        lua_pop(L, 1);
        return text;
    }
    return std::string("(error object is a ") + luaL_typename(L, index) + " value)";
}

// Message handler for protected calls: the error text followed by the Lua traceback.
int Traceback(lua_State* L) {
    std::string text = ErrorText(L, 1);
    luaL_traceback(L, L, text.c_str(), 1);
    return 1;
}

// Writes a multi-line report to the engine log one line at a time.
void LogReport(const char* prefix, const std::string& report) {
    size_t start = 0;
    bool first = true;
    while (start <= report.size()) {
        size_t end = report.find('\n', start);
        if (end == std::string::npos)
            end = report.size();
        std::string line = report.substr(start, end - start);
        if (first)
            EngineLog("%s%s", prefix, line.c_str());
        else
            EngineLog("%s", line.c_str());
        first = false;
        start = end + 1;
    }
}

// Runs the function below `nargs` arguments on top of the stack with the traceback handler and
// leaves exactly one value (the first result, or nil) in their place. Logs a raised error.
bool ProtectedCall(lua_State* L, int nargs, const char* what) {
    int base = lua_gettop(L) - nargs;  // index of the function
    lua_pushcfunction(L, Traceback);
    lua_insert(L, base);
    int status = lua_pcall(L, nargs, 1, base);
    lua_remove(L, base);
    if (status != 0) {
        std::string report = lua_isstring(L, -1) ? lua_tostring(L, -1) : "(error without a message)";
        LogReport(what, report);
        lua_pop(L, 1);
        lua_pushnil(L);
        return false;
    }
    return true;
}

int NumericResult(lua_State* L) {
    int result = lua_isnumber(L, -1) ? static_cast<int>(lua_tointeger(L, -1)) : 0;
    lua_pop(L, 1);
    return result;
}

// print: the arguments through tostring, joined by tabs, as one engine log line.
int Print(lua_State* L) {
    int n = lua_gettop(L);
    std::string line;
    lua_getglobal(L, "tostring");
    for (int i = 1; i <= n; ++i) {
        lua_pushvalue(L, -1);
        lua_pushvalue(L, i);
        lua_call(L, 1, 1);
        const char* s = lua_tostring(L, -1);
        if (!s)
            return luaL_error(L, "'tostring' must return a string to 'print'");
        if (i > 1)
            line += '\t';
        line += s;
        lua_pop(L, 1);
    }
    EngineLog("%s", line.c_str());
    return 0;
}

// The module searcher: "a.b" is the file "a/b.lua" in the search paths.
int SearchPathLoader(lua_State* L) {
    std::string module = luaL_checkstring(L, 1);
    std::string file = module;
    for (char& c : file)
        if (c == '.')
            c = '/';
    file += ".lua";
    if (Files::Get().fullPath(file).empty()) {
        lua_pushfstring(L, "\n\tno file '%s' in the search paths", file.c_str());
        return 1;
    }
    if (!ScriptEngine::Get()->loadScriptFile(L, file))
        return luaL_error(L, "error loading module '%s': %s", module.c_str(), lua_tostring(L, -1));
    return 1;
}

void InstallLoader(lua_State* L) {
    // Second place, right after the preload table, so scripts in the search paths win over
    // anything on the default Lua path.
    lua_getglobal(L, "package");
    lua_getfield(L, -1, "loaders");
    int n = static_cast<int>(lua_objlen(L, -1));
    for (int i = n; i >= 2; --i) {
        lua_rawgeti(L, -1, i);
        lua_rawseti(L, -2, i + 1);
    }
    lua_pushcfunction(L, SearchPathLoader);
    lua_rawseti(L, -2, 2);
    lua_pop(L, 2);
}

int NodeGc(lua_State* L) {
    Node** slot = static_cast<Node**>(lua_touserdata(L, 1));
    if (slot && *slot) {
        Node* node = *slot;
        *slot = nullptr;
        node->release();
    }
    return 0;
}

int NodeEq(lua_State* L) {
    lua_pushboolean(L, ScriptEngine::toNode(L, 1) == ScriptEngine::toNode(L, 2));
    return 1;
}

int NodeToString(lua_State* L) {
    Node* node = ScriptEngine::toNode(L, 1);
    if (node)
        lua_pushfstring(L, "%s: %p", node->typeName(), static_cast<void*>(node));
    else
        lua_pushliteral(L, "Node: released");
    return 1;
}

void CreateNodeMetatable(lua_State* L) {
    lua_pushlightuserdata(L, &kNodeMetatableKey);
    lua_newtable(L);
    lua_pushcfunction(L, NodeGc);
    lua_setfield(L, -2, "__gc");
    lua_pushcfunction(L, NodeEq);
    lua_setfield(L, -2, "__eq");
    lua_pushcfunction(L, NodeToString);
    lua_setfield(L, -2, "__tostring");
    lua_pushliteral(L, "Node");
    lua_setfield(L, -2, "__metatable");
    lua_rawset(L, LUA_REGISTRYINDEX);

    // Node pointer -> its userdata, weak, so the same node is the same Lua value while Lua holds it.
    lua_pushlightuserdata(L, &kNodeCacheKey);
    lua_newtable(L);
    lua_newtable(L);
    lua_pushliteral(L, "v");
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);

    lua_pushlightuserdata(L, &kFunctionsKey);
    lua_newtable(L);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

void PushRegistryValue(lua_State* L, char* key) {
    lua_pushlightuserdata(L, key);
    lua_rawget(L, LUA_REGISTRYINDEX);
}

int g_nextHandler = 1;

// Lua's memory comes from the C heap, so leak and address checkers see into it (nodes that Lua
// still holds at process end are reachable, not leaked). The test suppressions name this function.
void* LuaHeapAlloc(void*, void* block, size_t, size_t size) {
    if (size == 0) {
        std::free(block);
        return nullptr;
    }
    return std::realloc(block, size);
}

}  // namespace

ScriptEngine* ScriptEngine::Get() {
    static ScriptEngine* instance = new ScriptEngine;
    return instance;
}

ScriptEngine::ScriptEngine() {
    L_ = lua_newstate(LuaHeapAlloc, nullptr);
    if (!L_)
        L_ = luaL_newstate();  // builds whose LuaJIT insists on its own allocator
    luaL_openlibs(L_);
    lua_register(L_, "print", Print);
    InstallLoader(L_);
    CreateNodeMetatable(L_);
    PushRegistryValue(L_, &kNodeMetatableKey);
    RegisterEngineBinding(L_, -1);
    lua_pop(L_, 1);
}

void ScriptEngine::makeActive() {
    active_ = true;
}

void ScriptEngine::setKeyAndSign(const std::string& key, const std::string& sign) {
    key_ = key;
    sign_ = sign;
}

bool ScriptEngine::loadScriptFile(lua_State* L, const std::string& name) {
    std::string path = Files::Get().fullPath(name);
    if (path.empty()) {
        lua_pushfstring(L, "cannot find script file \"%s\" in the search paths", name.c_str());
        return false;
    }
    std::string code = Files::Get().readText(path);
    if (!sign_.empty() && code.compare(0, sign_.size(), sign_) == 0) {
        std::string plain;
        if (!xxtea::DecryptFile(code, key_, sign_, &plain)) {
            lua_pushfstring(L, "cannot decrypt script file \"%s\"", name.c_str());
            return false;
        }
        code.swap(plain);
    }
    std::string chunkName = "@" + name;
    if (luaL_loadbuffer(L, code.data(), code.size(), chunkName.c_str()) != 0)
        return false;  // the message is on the stack
    return true;
}

int ScriptEngine::executeScriptFile(const std::string& name) {
    lua_State* L = L_;
    if (!loadScriptFile(L, name)) {
        EngineLog("Lua error: %s", lua_isstring(L, -1) ? lua_tostring(L, -1) : name.c_str());
        lua_pop(L, 1);
        return 0;
    }
    ProtectedCall(L, 0, "Lua error: ");
    return NumericResult(L);
}

int ScriptEngine::executeString(const std::string& code, const std::string& chunkName) {
    lua_State* L = L_;
    if (luaL_loadbuffer(L, code.data(), code.size(), chunkName.c_str()) != 0) {
        EngineLog("Lua error: %s", lua_tostring(L, -1));
        lua_pop(L, 1);
        return 0;
    }
    ProtectedCall(L, 0, "Lua error: ");
    return NumericResult(L);
}

int ScriptEngine::registerFunction(lua_State* L, int index) {
    if (!lua_isfunction(L, index))
        return 0;
    if (index < 0 && index > LUA_REGISTRYINDEX)
        index = lua_gettop(L) + index + 1;
    // Handlers are never reused, so a stale one cannot call another function.
    int handler = g_nextHandler++;
    PushRegistryValue(L, &kFunctionsKey);
    lua_pushvalue(L, index);
    lua_rawseti(L, -2, handler);
    lua_pop(L, 1);
    return handler;
}

void ScriptEngine::releaseFunction(int handler) {
    PushRegistryValue(L_, &kFunctionsKey);
    lua_pushnil(L_);
    lua_rawseti(L_, -2, handler);
    lua_pop(L_, 1);
}

int ScriptEngine::callFunctionByHandler(int handler, int nargs) {
    lua_State* L = L_;
    if (!lua_checkstack(L, 3)) {
        lua_pop(L, nargs);
        EngineLog("Lua error: no stack space to call handler %d", handler);
        return 0;
    }
    PushRegistryValue(L, &kFunctionsKey);
    lua_rawgeti(L, -1, handler);
    lua_remove(L, -2);
    if (!lua_isfunction(L, -1)) {
        lua_pop(L, 1 + nargs);
        EngineLog("Lua error: no function for handler %d", handler);
        return 0;
    }
    lua_insert(L, -(nargs + 1));
    ProtectedCall(L, nargs, "Lua error: ");
    return NumericResult(L);
}

void ScriptEngine::pushNumber(double value) {
    lua_pushnumber(L_, value);
}

void ScriptEngine::clean() {
    lua_settop(L_, 0);
}

void ScriptEngine::pushNode(lua_State* L, Node* node) {
    if (!node) {
        lua_pushnil(L);
        return;
    }
    luaL_checkstack(L, 4, "pushing a node");
    PushRegistryValue(L, &kNodeCacheKey);
    lua_pushlightuserdata(L, node);
    lua_rawget(L, -2);
    if (!lua_isnil(L, -1)) {
        lua_remove(L, -2);
        return;
    }
    lua_pop(L, 1);
    // NOLINTNEXTLINE(bugprone-sizeof-expression): the userdata holds one pointer to the node.
    Node** slot = static_cast<Node**>(lua_newuserdata(L, sizeof(Node*)));
    *slot = node;
    node->retain();
    PushRegistryValue(L, &kNodeMetatableKey);
    lua_setmetatable(L, -2);
    lua_pushlightuserdata(L, node);
    lua_pushvalue(L, -2);
    lua_rawset(L, -4);
    lua_remove(L, -2);
}

Node* ScriptEngine::toNode(lua_State* L, int index) {
    void* p = lua_touserdata(L, index);
    if (!p || lua_islightuserdata(L, index) || !lua_getmetatable(L, index))
        return nullptr;
    PushRegistryValue(L, &kNodeMetatableKey);
    bool isNode = lua_rawequal(L, -1, -2);
    lua_pop(L, 2);
    return isNode ? *static_cast<Node**>(p) : nullptr;
}

Node* ScriptEngine::checkNode(lua_State* L, int index, const char* typeName) {
    Node* node = toNode(L, index);
    const char* expected = typeName ? typeName : "Node";
    if (!node) {
        luaL_argerror(L, index, lua_pushfstring(L, "%s expected, got %s", expected, luaL_typename(L, index)));
        return nullptr;
    }
    if (typeName && std::strcmp(typeName, "Node") != 0 && std::strcmp(node->typeName(), typeName) != 0)
        luaL_argerror(L, index, lua_pushfstring(L, "%s expected, got %s", typeName, node->typeName()));
    return node;
}

}  // namespace host
