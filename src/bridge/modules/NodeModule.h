// The node timer script module: ex_node_scheduleOnce, ex_node_schedule, ex_node_unschedule.
#pragma once

struct lua_State;

int lua_ex_node_register(lua_State* L);
