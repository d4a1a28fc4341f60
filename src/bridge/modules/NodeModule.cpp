/*
 * Lets scripts start and cancel timers on scene nodes. A schedule call checks its arguments, turns
 * the Lua function into a handler number and gives the node a native callback that calls the
 * handler with the elapsed time. To cancel a timer, a script passes the same node and key.
 */
#include "bridge/modules/NodeModule.h"

#include "bridge/modules/ModuleArgs.h"
#include "platform/scene/Node.h"
#include "platform/script/ScriptEngine.h"

namespace {

// The timer's native callback holds only the handler of the Lua function.
host::TimerCallback CallHandler(int handler) {
    return [handler](float dt) {
        host::ScriptEngine* engine = host::ScriptEngine::Get();
        // The pushed number is the single argument that the 1 in the next call counts, so it must
        // go first.
        engine->pushNumber(dt);
        engine->callFunctionByHandler(handler, 1);
        engine->clean();
    };
}

struct TimerArgs {
    host::Node* node;
    int handler;
    float seconds;
    std::string key;
};

// Checks every argument before the function is registered, so a call that fails registers nothing.
TimerArgs ReadTimerArgs(lua_State* L, const char* function) {
    host::Node* node = host::ScriptEngine::checkNode(L, 1);
    if (!lua_isfunction(L, 2))
        modules::ArgError(L, 2, function, "function");
    // A missing or non-numeric time counts as 0.
    float seconds = static_cast<float>(lua_tonumber(L, 3));
    // A number is taken in its text form, so a timer set with key 7 is cancelled by 7 or "7".
    std::string key = modules::CheckText(L, 4, function, "key");
    int handler = host::ScriptEngine::Get()->registerFunction(L, 2);
    return TimerArgs{node, handler, seconds, std::move(key)};
}

int ex_node_scheduleOnce(lua_State* L) {
    TimerArgs a = ReadTimerArgs(L, "ex_node_scheduleOnce");
    a.node->scheduleOnce(CallHandler(a.handler), a.seconds, a.key);
    return 0;
}

int ex_node_schedule(lua_State* L) {
    TimerArgs a = ReadTimerArgs(L, "ex_node_schedule");
    a.node->schedule(CallHandler(a.handler), a.seconds, a.key);
    return 0;
}

int ex_node_unschedule(lua_State* L) {
    host::Node* node = host::ScriptEngine::checkNode(L, 1);
    node->unschedule(modules::CheckText(L, 2, "ex_node_unschedule", "key"));
    return 0;
}

}  // namespace

int lua_ex_node_register(lua_State* L) {
    // Each lua_setfield pops the closure pushed just before it, so the pairs must stay together.
    lua_pushcclosure(L, ex_node_scheduleOnce, 0);
    lua_setfield(L, LUA_GLOBALSINDEX, "ex_node_scheduleOnce");
    lua_pushcclosure(L, ex_node_schedule, 0);
    lua_setfield(L, LUA_GLOBALSINDEX, "ex_node_schedule");
    lua_pushcclosure(L, ex_node_unschedule, 0);
    lua_setfield(L, LUA_GLOBALSINDEX, "ex_node_unschedule");
    return 1;
}
