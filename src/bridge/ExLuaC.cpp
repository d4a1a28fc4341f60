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
    // strlen ends the text at its first zero byte, even where len is larger.
    if (s)
        return std::string(s, std::strlen(s));
    return std::string("(error object is a ") + luaL_typename(L, index) + " value)";
}

int LuaPrint(lua_State* L) {
    // Only the last argument counts, and lua_isstring accepts numbers too: luaprint("a", 5) logs
    // "5".
    if (lua_gettop(L) == 0 || !lua_isstring(L, -1)) {
        Kiv::Log::Verbose(KIV_LUA_TAG, "ExCallFromLua no args");
        return 0;
    }
    Kiv::Log::Verbose(KIV_LUA_TAG, "%s", lua_tostring(L, -1));
    lua_pushstring(L, "");
    return 1;
}

// The bytes of a key of at most eight bytes as one number (the first byte lowest); false for a
// longer key.
bool PackKey(const std::string& key, uint64_t* bytes) {
    if (key.size() > sizeof *bytes)
        return false;
    uint64_t packed = 0;
    for (size_t i = 0; i < key.size(); ++i)
        packed |= uint64_t{static_cast<unsigned char>(key[i])} << (8 * i);
    *bytes = packed;
    return true;
}

FieldList Unpack(const char* message, size_t size, char separator) {
    FieldList fields;
    Kiv::URLEncoder::DecodeFields(message, size, separator, separator, &fields);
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

    setHandler("@S", &ExLuaC::OnLuaSocketCall);
    setHandler("@U", &ExLuaC::OnLuaUtilCall);
    setHandler("@R", &ExLuaC::OnLuaResUpCall);
    setHandler("@T", &ExLuaC::OnLuaSDKCall);

    ThirdSDK::Get()->setKeptCallbacks("@lua", [this](std::string text) { callLuaS(text); });
}

void ExLuaC::setHandler(const std::string& key, Handler handler) {
    const auto [it, added] = handlers_.insert_or_assign(key, std::move(handler));
    uint64_t bytes = 0;
    if (added && PackKey(key, &bytes))
        shortKeys_.push_back({bytes, key.size(), &it->second});
}

const ExLuaC::Handler* ExLuaC::find(const std::string& key) const {
    uint64_t bytes = 0;
    if (PackKey(key, &bytes)) {
        for (const ShortKey& entry : shortKeys_) {
            if (entry.bytes == bytes && entry.size == key.size())
                return entry.handler;
        }
        return nullptr;
    }
    const auto it = handlers_.find(key);
    return it == handlers_.end() ? nullptr : &it->second;
}

int ExLuaC::ExCallC(lua_State* L) {
    // A Kiv::Exception from a handler becomes a script error of this call carrying its text; the
    // error is raised outside the catch block so the exception object is gone first.
    char message[256];
    try {
        return Get()->onCallFromLua(L);
    } catch (const Kiv::Exception& e) {
        // Cuts a longer text to 255 bytes plus the closing zero.
        std::snprintf(message, sizeof message, "%s", e.what());
    }
    // luaL_error does not return and may skip destructors, hence the plain array for the text.
    return luaL_error(L, "%s", message);
}

int ExLuaC::onCallFromLua(lua_State* L) {
    // A string or a number (which Lua turns into one); anything else gives no text. The message
    // ends at its first zero byte. It stays on the stack, so the text lives until the fields are
    // decoded.
    size_t size = 0;
    const char* text = lua_gettop(L) == 0 ? nullptr : lua_tolstring(L, -1, &size);
    if (!text) {
        Kiv::Log::Verbose(KIV_TAG, "[C]ExCallFromLua no args");
        return 0;
    }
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
    // Decoding logs nothing, so the line below still comes first of the call's lines. A long
    // message is measured first: the library's scan is the faster one there.
    char stop = '\0';
    if (size > 64) {
        size = std::strlen(text);  // Lua ends every string with a zero byte
        stop = ',';
    }
    size = Kiv::URLEncoder::DecodeFields(text, size, ',', stop, &fields);
    Kiv::Log::VerboseText(KIV_TAG, "[C]ExCallFromLua arg: ", text, size);
    if (fields.size() < 2) {
        Kiv::Log::Verbose(KIV_TAG, "too few args call from Lua to C");
        return 0;
    }
    std::string reply;
    if (const Handler* handler = find(fields[0])) {
        reply = (*handler)(fields);
    } else if (ExInterface* app = ExGame::Get()->getInterface()) {
        reply = app->onLuaCall(fields);
    } else {
        // Before launch has finished there is no application interface; the base one answers.
        reply = ExInterface().onLuaCall(fields);
    }
    // The reply, too, ends at its first zero byte. Most are short: those are measured here.
    size_t replySize = 0;
    if (reply.size() <= 16) {
        while (replySize < reply.size() && reply[replySize] != '\0')
            ++replySize;
    } else {
        replySize = std::strlen(reply.c_str());
    }
    lua_pushlstring(L, reply.data(), replySize);
    return 1;
}

void ExLuaC::callLua(const FieldList& fields) {
    callLuaS(packCLMsg(fields));
}

void ExLuaC::callLuaS(const std::string& text) {
    lua_State* L = EngineState();
    lua_getfield(L, LUA_GLOBALSINDEX, "ExCallLua");
    lua_pushstring(L, text.c_str());
    // If the scripts have not defined ExCallLua, nil is called and the failure ends up in this log
    // line. The stack is level again on both paths.
    if (lua_pcall(L, 1, 0, 0) != 0) {
        std::string error = ErrorText(L, -1);
        Kiv::Log::Verbose(KIV_TAG, "***!LuaError:%s", error.c_str());
        lua_pop(L, 1);
    }
}

// An empty list packs to "", which unpackCLMsg() reads back as one empty field.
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
