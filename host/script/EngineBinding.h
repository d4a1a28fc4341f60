// The core `engine` table that scripts use to build and show scenes. Main thread only.
#pragma once

struct lua_State;

namespace host {

// Sets the global `engine` and fills the node metatable at `nodeMetatable` with the node methods
// (so `node:setPosition(x, y)` works as well as `engine.setPosition(node, x, y)`).
void RegisterEngineBinding(lua_State* L, int nodeMetatable);

}  // namespace host
