/*
 * Lets Lua scripts build and show scenes by wrapping engine calls as Lua C functions. A wrapper
 * checks its arguments on the Lua stack, calls the engine, pushes any results and returns how many
 * it pushed. Nodes pass between the two sides as userdata through PushNode and CheckNode, and a
 * bad argument raises a Lua error that leaves the wrapper at once. Two lists name the wrappers;
 * RegisterEngineBinding copies both into the global table, and the node list also into the table
 * behind the metatable's __index.
 */
#include "host/script/EngineBinding.h"

#include <lua.hpp>

#include <string>
#include <vector>

#include "platform/files/Files.h"
#include "platform/scene/GlView.h"
#include "platform/scene/Label.h"
#include "platform/scene/Node.h"
#include "platform/scene/SceneManager.h"
#include "platform/scene/Sprite.h"
#include "platform/script/ScriptEngine.h"

namespace host {

namespace {

// Raises a Lua error unless the value is a node. A given type must equal typeName() exactly, which
// the static_casts to Label and Scene below rely on.
Node* CheckNode(lua_State* L, int index, const char* type = nullptr) {
    return ScriptEngine::checkNode(L, index, type);
}

float CheckFloat(lua_State* L, int index) {
    return static_cast<float>(luaL_checknumber(L, index));
}

// Null becomes nil. Otherwise the userdata holds its own reference, so a node without a parent
// lives on while the script keeps the value.
void PushNode(lua_State* L, Node* node) {
    ScriptEngine::pushNode(L, node);
}

int RunningScene(lua_State* L) {
    PushNode(L, SceneManager::Get().runningScene());
    return 1;
}

int FrameSize(lua_State* L) {
    Size s = GlView::Get().frameSize();
    lua_pushnumber(L, s.width);
    lua_pushnumber(L, s.height);
    return 2;
}

int DesignSize(lua_State* L) {
    Size s = GlView::Get().designResolution();
    lua_pushnumber(L, s.width);
    lua_pushnumber(L, s.height);
    return 2;
}

// Scripts need it to give "@U","download" an absolute path under the app's own folder.
int WritablePath(lua_State* L) {
    std::string path = Files::Get().writablePath();
    lua_pushlstring(L, path.data(), path.size());
    return 1;
}

int NewScene(lua_State* L) {
    PushNode(L, Scene::create());
    return 1;
}

int NewLayer(lua_State* L) {
    PushNode(L, Layer::create());
    return 1;
}

int NewNode(lua_State* L) {
    PushNode(L, Node::create());
    return 1;
}

int NewSprite(lua_State* L) {
    const char* file = luaL_checkstring(L, 1);
    PushNode(L, Sprite::create(file));  // nil when the picture does not load (logged by the loader)
    return 1;
}

int NewLabel(lua_State* L) {
    const char* text = luaL_checkstring(L, 1);
    const char* font = luaL_optstring(L, 2, "");
    float size = static_cast<float>(luaL_optnumber(L, 3, 12));
    // Tested after the narrowing to float, so a size too small for a float counts as 0 and is
    // refused; NaN fails the comparison too.
    luaL_argcheck(L, size > 0, 3, "font size must be positive");
    PushNode(L, Label::create(text, font, size));
    return 1;
}

// A node that already has a parent is refused, not moved. The checks raise before addChild runs,
// so a refused call leaves the tree as it was.
int AddChild(lua_State* L) {
    Node* parent = CheckNode(L, 1);
    Node* child = CheckNode(L, 2);
    int z = static_cast<int>(luaL_optinteger(L, 3, 0));
    luaL_argcheck(L, child->parent() == nullptr, 2, "node already has a parent");
    luaL_argcheck(L, child->typeName() != std::string("Scene"), 2, "a scene cannot be a child");
    // Climbs from the parent itself to the root. If root A holds B, B:addChild(A) passes the
    // parent check, but the climb from B reaches A and raises.
    for (Node* n = parent; n; n = n->parent())
        luaL_argcheck(L, n != child, 2, "node cannot be added below itself");
    parent->addChild(child, z);
    return 0;
}

// A node under another parent, or under none, is left alone without an error.
int RemoveChild(lua_State* L) {
    Node* parent = CheckNode(L, 1);
    Node* child = CheckNode(L, 2);
    if (child->parent() == parent)
        parent->removeChild(child, true);
    return 0;
}

int RemoveFromParent(lua_State* L) {
    CheckNode(L, 1)->removeFromParent(true);
    return 0;
}

int Parent(lua_State* L) {
    PushNode(L, CheckNode(L, 1)->parent());
    return 1;
}

int Children(lua_State* L) {
    Node* node = CheckNode(L, 1);
    const std::vector<Node*>& children = node->children();
    lua_createtable(L, static_cast<int>(children.size()), 0);
    int i = 1;
    // Walks a copy: PushNode can allocate Lua memory, which may run finalizers that release nodes,
    // and a change to the live list would break the loop.
    for (Node* child : std::vector<Node*>(children)) {
        PushNode(L, child);
        lua_rawseti(L, -2, i++);
    }
    return 1;
}

int SetPosition(lua_State* L) {
    CheckNode(L, 1)->setPosition(CheckFloat(L, 2), CheckFloat(L, 3));
    return 0;
}

int GetPosition(lua_State* L) {
    Vec2 p = CheckNode(L, 1)->position();
    lua_pushnumber(L, p.x);
    lua_pushnumber(L, p.y);
    return 2;
}

int SetScale(lua_State* L) {
    Node* node = CheckNode(L, 1);
    float sx = CheckFloat(L, 2);
    // One factor scales both axes: setScale(2) gives 2 and 2, setScale(2, 3) gives 2 and 3.
    float sy = lua_isnoneornil(L, 3) ? sx : CheckFloat(L, 3);
    node->setScale(sx, sy);
    return 0;
}

int GetScale(lua_State* L) {
    Node* node = CheckNode(L, 1);
    lua_pushnumber(L, node->scaleX());
    lua_pushnumber(L, node->scaleY());
    return 2;
}

int SetVisible(lua_State* L) {
    Node* node = CheckNode(L, 1);
    // Lua counts 0 as true, so without this check setVisible(0) would show the node.
    luaL_checktype(L, 2, LUA_TBOOLEAN);
    node->setVisible(lua_toboolean(L, 2) != 0);
    return 0;
}

int IsVisible(lua_State* L) {
    lua_pushboolean(L, CheckNode(L, 1)->isVisible());
    return 1;
}

int SetAnchorPoint(lua_State* L) {
    CheckNode(L, 1)->setAnchorPoint(Vec2{CheckFloat(L, 2), CheckFloat(L, 3)});
    return 0;
}

int GetAnchorPoint(lua_State* L) {
    Vec2 a = CheckNode(L, 1)->anchorPoint();
    lua_pushnumber(L, a.x);
    lua_pushnumber(L, a.y);
    return 2;
}

int ContentSize(lua_State* L) {
    Size s = CheckNode(L, 1)->contentSize();
    lua_pushnumber(L, s.width);
    lua_pushnumber(L, s.height);
    return 2;
}

int TypeName(lua_State* L) {
    lua_pushstring(L, CheckNode(L, 1)->typeName());
    return 1;
}

int SetName(lua_State* L) {
    CheckNode(L, 1)->setName(luaL_checkstring(L, 2));
    return 0;
}

int GetName(lua_State* L) {
    lua_pushstring(L, CheckNode(L, 1)->name().c_str());
    return 1;
}

int SetText(lua_State* L) {
    Label* label = static_cast<Label*>(CheckNode(L, 1, "Label"));
    label->setText(luaL_checkstring(L, 2));
    return 0;
}

int GetText(lua_State* L) {
    Label* label = static_cast<Label*>(CheckNode(L, 1, "Label"));
    lua_pushstring(L, label->text().c_str());
    return 1;
}

int RunScene(lua_State* L) {
    SceneManager::Get().runWithScene(static_cast<Scene*>(CheckNode(L, 1, "Scene")));
    return 0;
}

int ReplaceScene(lua_State* L) {
    Scene* scene = static_cast<Scene*>(CheckNode(L, 1, "Scene"));
    // With an empty stack there is nothing to replace, so a script may use this call for its first
    // scene too.
    if (SceneManager::Get().stackSize() == 0)
        SceneManager::Get().runWithScene(scene);
    else
        SceneManager::Get().replaceScene(scene);
    return 0;
}

// Functions that take a node first; they are also the node values' methods.
const luaL_Reg kNodeFunctions[] = {
    {"addChild", AddChild},
    {"removeChild", RemoveChild},
    {"removeFromParent", RemoveFromParent},
    {"parent", Parent},
    {"children", Children},
    {"setPosition", SetPosition},
    {"getPosition", GetPosition},
    {"setScale", SetScale},
    {"getScale", GetScale},
    {"setVisible", SetVisible},
    {"isVisible", IsVisible},
    {"setAnchorPoint", SetAnchorPoint},
    {"getAnchorPoint", GetAnchorPoint},
    {"contentSize", ContentSize},
    {"typeName", TypeName},
    {"setName", SetName},
    {"getName", GetName},
    {"setText", SetText},
    {"getText", GetText},
    {nullptr, nullptr},
};

// clang-format off
const luaL_Reg kEngineFunctions[] = {
    {"runningScene", RunningScene},
    {"frameSize", FrameSize},
    {"designSize", DesignSize},
    {"writablePath", WritablePath},
    {"newScene", NewScene},
    {"newLayer", NewLayer},
    {"newNode", NewNode},
    {"newSprite", NewSprite},
    {"newLabel", NewLabel},
    {"runScene", RunScene},
    {"replaceScene", ReplaceScene},
    {nullptr, nullptr},
};
// clang-format on

void SetFunctions(lua_State* L, const luaL_Reg* functions) {
    // The target table must be on top of the stack; each pushed function moves it to -2 until
    // lua_setfield pops the function again.
    for (const luaL_Reg* f = functions; f->name; ++f) {
        lua_pushcfunction(L, f->func);
        lua_setfield(L, -2, f->name);
    }
}

}  // namespace

void RegisterEngineBinding(lua_State* L, int nodeMetatable) {
    // Made absolute because the tables pushed below would shift a relative index: with one value
    // on the stack, -1 becomes 1 - 1 + 1 = 1.
    nodeMetatable = nodeMetatable < 0 ? lua_gettop(L) + nodeMetatable + 1 : nodeMetatable;
    lua_newtable(L);
    SetFunctions(L, kEngineFunctions);
    SetFunctions(L, kNodeFunctions);
    lua_setglobal(L, "engine");

    // A table apart from the global one, so a node value finds the node functions but not newScene
    // or runScene.
    lua_newtable(L);
    SetFunctions(L, kNodeFunctions);
    lua_setfield(L, nodeMetatable, "__index");
}

void RegisterOptionalBindings(lua_State*) {}

}  // namespace host
