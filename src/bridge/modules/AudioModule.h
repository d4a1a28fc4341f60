// The audio script module: the eleven ex_audio_* globals over the Audio singleton.
#pragma once

struct lua_State;

int tolua_register_audio_modle(lua_State* L);
