// The skeletal animation script module: the ten dbf_* globals.
#pragma once

struct lua_State;

int lua_dragonbones_module_register(lua_State* L);
