#include "bridge/ExLuaC.h"

#include <lua.hpp>

#include <cstdio>
#include <cstring>
#include <string>

#include "bridge/ExGame.h"
#include "interface/ThirdAnd.h"
#include "kiv/Exception.h"
#include "kiv/Log.h"
#include "kiv/URLEncoder.h"
#include "platform/script/ScriptEngine.h"

namespace {

lua_State* EngineState() {
    return host::ScriptEngine::Get()->state();
}

// The text of an error value for the log; values without a text get a description instead.
std::string ErrorText(lua_State* L, int index) {
    size_t len = 0;
    const char* s = lua_tolstring(L, index, &len);
    if (s)
        return std::string(s, std::strlen(s));
    return std::string("(error object is a ") + luaL_typename(L, index) + " value)";
}

int LuaPrint(lua_State* L) {
    if (lua_gettop(L) == 0 || !lua_isstring(L, -1)) {
        Kiv::Log::Verbose(KIV_LUA_TAG, "ExCallFromLua no args");
        return 0;
    }
    Kiv::Log::Verbose(KIV_LUA_TAG, "%s", lua_tostring(L, -1));
    lua_pushstring(L, "");
    return 1;
}

// Decodes the fields of `message` into `fields`, reusing the strings it already holds.
void UnpackInto(const char* message, size_t size, char separator, FieldList* fields) {
    const char* end = message + size;
    size_t count = 0;
    for (const char* field = message;; ++field) {
        const char* comma =
            static_cast<const char*>(std::memchr(field, separator, static_cast<size_t>(end - field)));
        const char* stop = comma ? comma : end;
        if (count == fields->size())
            fields->emplace_back();
        Kiv::URLEncoder::Decode(field, static_cast<size_t>(stop - field), &(*fields)[count++]);
        if (!comma)
            break;
        field = comma;
    }
    fields->resize(count);
}

FieldList Unpack(const char* message, size_t size, char separator) {
    FieldList fields;
    UnpackInto(message, size, separator, &fields);
    return fields;
}

}  // namespace

ExLuaC* ExLuaC::Get() {
    static ExLuaC instance;
    return &instance;
}

void ExLuaC::initialize() {
    lua_State* L = EngineState();
    lua_pushcclosure(L, LuaPrint, 0);
    lua_setfield(L, LUA_GLOBALSINDEX, "luaprint");
    lua_pushcclosure(L, &ExLuaC::ExCallC, 0);
    lua_setfield(L, LUA_GLOBALSINDEX, "ExCallC");

    handlers_["@S"] = &ExLuaC::OnLuaSocketCall;
    handlers_["@U"] = &ExLuaC::OnLuaUtilCall;
    handlers_["@R"] = &ExLuaC::OnLuaResUpCall;
    handlers_["@T"] = &ExLuaC::OnLuaSDKCall;

    ThirdSDK::Get()->setKeptCallbacks("@lua", [this](std::string text) { callLuaS(text); });
}

int ExLuaC::ExCallC(lua_State* L) {
    // A Kiv::Exception from a handler becomes a script error of this call carrying its text; the
    // error is raised outside the catch block so the exception object is gone first.
    char message[256];
    try {
        return Get()->onCallFromLua(L);
    } catch (const Kiv::Exception& e) {
        std::snprintf(message, sizeof message, "%s", e.what());
    }
    return luaL_error(L, "%s", message);
}

int ExLuaC::onCallFromLua(lua_State* L) {
    if (lua_gettop(L) == 0 || !lua_isstring(L, -1)) {
        Kiv::Log::Verbose(KIV_TAG, "[C]ExCallFromLua no args");
        return 0;
    }
    // The message ends at its first zero byte. It stays on the stack, so the text lives until the
    // fields are decoded.
    const char* text = lua_tostring(L, -1);
    Kiv::Log::Verbose(KIV_TAG, "[C]ExCallFromLua arg: %s", text);
    // Each nesting depth keeps its list and the strings in it from call to call.
    struct Depth {
        explicit Depth(ExLuaC* bridge) : bridge_(bridge) {
            if (bridge->depth_ == bridge->fieldLists_.size())
                bridge->fieldLists_.emplace_back();
            ++bridge->depth_;
        }
        ~Depth() { --bridge_->depth_; }
        ExLuaC* bridge_;
    } depth(this);
    FieldList& fields = fieldLists_[depth_ - 1];
    UnpackInto(text, std::strlen(text), ',', &fields);
    if (fields.size() < 2) {
        Kiv::Log::Verbose(KIV_TAG, "too few args call from Lua to C");
        return 0;
    }
    std::string reply;
    auto it = handlers_.find(fields[0]);
    if (it != handlers_.end()) {
        reply = it->second(fields);
    } else if (ExInterface* app = ExGame::Get()->getInterface()) {
        reply = app->onLuaCall(fields);
    } else {
        // Before launch has finished there is no application interface; the base one answers.
        reply = ExInterface().onLuaCall(fields);
    }
    lua_pushstring(L, reply.c_str());
    return 1;
}

void ExLuaC::callLua(const FieldList& fields) {
    callLuaS(packCLMsg(fields));
}

void ExLuaC::callLuaS(const std::string& text) {
    lua_State* L = EngineState();
    lua_getfield(L, LUA_GLOBALSINDEX, "ExCallLua");
    lua_pushstring(L, text.c_str());
    if (lua_pcall(L, 1, 0, 0) != 0) {
        std::string error = ErrorText(L, -1);
        Kiv::Log::Verbose(KIV_TAG, "***!LuaError:%s", error.c_str());
        lua_pop(L, 1);
    }
}

std::string ExLuaC::packCLMsg(const FieldList& fields) {
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i)
            out += ',';
        out += Kiv::URLEncoder::Encode<true>(fields[i].data(), fields[i].size());
    }
    return out;
}

std::string ExLuaC::OnLuaSDKCall(const FieldList& fields) {
    if (fields.size() >= 2)
        ThirdSDK::Get()->call("@lua", packCLMsg(fields), {});
    return "";
}

FieldList ExLuaC::unpackCLMsg(std::string message) {
    return Unpack(message.data(), message.size(), ',');
}

FieldList ExLuaC::unpackMsgSuddenAddForIOS(std::string message) {
    return Unpack(message.data(), message.size(), '&');
}
