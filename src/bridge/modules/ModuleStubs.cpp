// Placeholders until the script modules land (their owner deletes this file).
#include "bridge/modules/DragonBonesModule.h"
#include "bridge/modules/NodeModule.h"

int lua_ex_node_register(lua_State*) {
    return 1;
}
int lua_dragonbones_module_register(lua_State*) {
    return 1;
}
