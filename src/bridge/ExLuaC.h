// The Lua bridge: "ExCallC" into native code, "ExCallLua" out to the scripts, the bridge message
// codec and the handler table. Main thread only (the Lua state is not thread-safe).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct lua_State;

// One bridge message's fields: field 0 the handler key, field 1 the command or event name.
using FieldList = std::vector<std::string>;

class ExLuaC {
  public:
    using Handler = std::function<std::string(const FieldList&)>;

    // The process-wide instance, created empty on first use.
    static ExLuaC* Get();

    // Sets the globals "luaprint" and "ExCallC" on the script engine's state, fills the handler
    // table and registers the SDK channel's "@lua" kept callback. Repeating it re-sets the same.
    void initialize();

    // The native function registered as "ExCallC".
    static int ExCallC(lua_State* L);
    // Decodes the script's message, routes it by field 0 and pushes the reply (0 or 1 results).
    int onCallFromLua(lua_State* L);

    // Raises an event in the scripts: packs the fields and calls "ExCallLua" with the text.
    void callLua(const FieldList& fields);
    void callLuaS(const std::string& text);

    // The codec: fields percent-encoded (upper-case digits) and joined by ",".
    static std::string packCLMsg(const FieldList& fields);
    static FieldList unpackCLMsg(std::string message);
    static FieldList unpackMsgSuddenAddForIOS(std::string message);

    // The command families ("@S", "@U", "@R", "@T").
    static std::string OnLuaSocketCall(const FieldList& fields);
    static std::string OnLuaUtilCall(const FieldList& fields);
    static std::string OnLuaResUpCall(const FieldList& fields);
    // Forwards the whole message, packed, to the SDK channel under "@lua"; replies "".
    static std::string OnLuaSDKCall(const FieldList& fields);

    const std::map<std::string, Handler>& handlers() const { return handlers_; }
    // Adds or replaces one entry (tools and tests that serve a key of their own). Any key works.
    void setHandler(const std::string& key, Handler handler);

    // The transform "@U","imageEncryption" applies to a file, installed by the boot when the
    // configuration turns the image encryption on; without one (nullptr) the command does nothing.
    using ImageTransform = void (*)(unsigned char* data, size_t size);
    void setImageTransform(ImageTransform transform) { imageTransform_ = transform; }
    ImageTransform imageTransform() const { return imageTransform_; }

  private:
    ExLuaC() = default;
    // The handler of `key`, null when it has none.
    const Handler* find(const std::string& key) const;

    std::map<std::string, Handler> handlers_;
    // The entries whose key has at most eight bytes, found without a string compare. Entries are
    // replaced in place and never removed, so the pointers into the map hold.
    struct ShortKey {
        uint64_t bytes;
        size_t size;
        const Handler* handler;
    };
    std::vector<ShortKey> shortKeys_;
    // The fields of the calls in progress, one list per nesting depth, kept for the next call.
    std::deque<FieldList> fieldLists_;
    size_t depth_ = 0;
    ImageTransform imageTransform_ = nullptr;
};
