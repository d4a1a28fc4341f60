#include "boot/GameStart.h"

#include <cstdlib>
#include <lua.hpp>
#include <set>
#include <string>

#include "boot/ExInit.h"
#include "boot/StartObserver.h"
#include "bridge/ExLuaC.h"
#include "bridge/modules/AudioModule.h"
#include "bridge/modules/DragonBonesModule.h"
#include "bridge/modules/NodeModule.h"
#include "kiv/ImageDecoder.h"
#include "platform/files/Files.h"
#include "platform/image/ImageLoader.h"
#include "platform/log/LogSink.h"
#include "platform/script/ScriptEngine.h"
#include "update/ContentFormat.h"
#include "update/ExLuaSource.h"
#include "update/ExResource.h"
#include "update/FieldReport.h"
#include "update/UpdateSettings.h"

namespace {
const char kMainScript[] = "ex/main.lua";
const float kFirstStepDelay = 0.5f;

void StepStarted(int step) {
    if (StartObserver* o = StartObserver::Get())
        o->stepStarted(step);
}

void StepEnded(int step, bool ok, bool skipped = false) {
    if (StartObserver* o = StartObserver::Get())
        o->stepEnded(step, ok, skipped);
}

// Message handler of the main script's run on trial: keeps the error's own text for the rollback's
// reason and hands back the text with the traceback for the log.
int KeepErrorText(lua_State* L) {
    // The upvalue is the address of the caller's std::string, bound in RunMainOnTrial(); the
    // string outlives the protected call.
    auto* text = static_cast<std::string*>(lua_touserdata(L, lua_upvalueindex(1)));
    // lua_tostring gives null for a table or nil, so such an error is described by its type, for
    // example "(error object is a table value)".
    if (lua_type(L, 1) == LUA_TSTRING || lua_type(L, 1) == LUA_TNUMBER)
        *text = lua_tostring(L, 1);
    else
        *text = std::string("(error object is a ") + luaL_typename(L, 1) + " value)";
    // Level 0 would be this handler itself; level 1 leaves it out of the trace.
    luaL_traceback(L, L, text->c_str(), 1);
    return 1;
}

// As ScriptEngine::executeScriptFile, with the same "Lua error:" lines, but the error's text comes
// back in `error` (empty when the script ran through).
int RunMainOnTrial(host::ScriptEngine* engine, lua_State* L, std::string* error) {
    error->clear();
    // A load that succeeds leaves the function to run on the stack; a failed one leaves one value,
    // which is popped here.
    if (!engine->loadScriptFile(L, kMainScript)) {
        *error = lua_isstring(L, -1) ? lua_tostring(L, -1) : kMainScript;
        host::EngineLog("Lua error: %s", error->c_str());
        lua_pop(L, 1);
        return 0;
    }
    // lua_pcall needs its handler below the function: the closure takes the userdata as its
    // upvalue, and the insert turns [chunk, handler] into [handler, chunk], so -2 is the handler.
    lua_pushlightuserdata(L, error);
    lua_pushcclosure(L, KeepErrorText, 1);
    lua_insert(L, -2);
    if (lua_pcall(L, 0, 1, -2) != 0) {
        std::string report = lua_isstring(L, -1) ? lua_tostring(L, -1) : "(error without a message)";
        // Lua does not run the handler when memory runs out, and a script may raise an empty text.
        // The error must not stay empty in either case, because the caller takes empty for
        // success.
        if (error->empty())
            *error = report;
        size_t start = 0;
        // Logs the report line by line with the prefix on the first: "a\nb" gives "Lua error: a"
        // and then "b". An empty report still writes one line.
        for (bool first = true; start <= report.size(); first = false) {
            size_t end = report.find('\n', start);
            if (end == std::string::npos)
                end = report.size();
            host::EngineLog("%s%s", first ? "Lua error: " : "", report.substr(start, end - start).c_str());
            start = end + 1;
        }
        lua_pop(L, 2);
        return 0;
    }
    // No result, or one that is not a number, counts as 0, on which onOK() removes the layer.
    int result = lua_isnumber(L, -1) ? static_cast<int>(lua_tointeger(L, -1)) : 0;
    lua_pop(L, 2);
    return result;
}

// Collects the string keys of package.loaded and leaves the stack as it found it.
// ForgetModulesSince() compares such a snapshot with the state after a failed run.
std::set<std::string> LoadedModules(lua_State* L) {
    std::set<std::string> names;
    lua_getglobal(L, "package");
    if (lua_istable(L, -1)) {
        lua_getfield(L, -1, "loaded");
        if (lua_istable(L, -1)) {
            lua_pushnil(L);
            while (lua_next(L, -2) != 0) {
                // Only string keys are read, as lua_tostring would change a numeric key in place
                // and confuse lua_next.
                if (lua_type(L, -2) == LUA_TSTRING)
                    names.insert(lua_tostring(L, -2));
                // Pops the value only; lua_next needs the key to go on.
                lua_pop(L, 1);
            }
        }
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    return names;
}

// Modules the failed package's scripts loaded would otherwise stand in for the good package's.
void ForgetModulesSince(lua_State* L, const std::set<std::string>& before) {
    std::set<std::string> now = LoadedModules(L);
    lua_getglobal(L, "package");
    if (lua_istable(L, -1)) {
        lua_getfield(L, -1, "loaded");
        if (lua_istable(L, -1)) {
            for (const std::string& name : now) {
                if (before.count(name) == 0) {
                    lua_pushnil(L);
                    lua_setfield(L, -2, name.c_str());
                }
            }
        }
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
}
// In the Lua state's registry: the modules loaded before the first main script ran in the state,
// and the digest of the scripts whose main script ran last.
const char kModulesBeforeScripts[] = "exshell.modules_before_scripts";
const char kScriptsDigest[] = "exshell.scripts_digest";

// A restart in the same Lua state that brings other scripts than the last run's: the modules the
// old scripts loaded would stand in for the new package's own, so they are forgotten.
void ForgetModulesOfOtherScripts(lua_State* L, const std::string& digest) {
    lua_getfield(L, LUA_REGISTRYINDEX, kScriptsDigest);
    const bool first = !lua_isstring(L, -1);
    const bool same = !first && digest == lua_tostring(L, -1);
    lua_pop(L, 1);
    if (first) {
        lua_newtable(L);
        for (const std::string& name : LoadedModules(L)) {
            lua_pushboolean(L, 1);
            lua_setfield(L, -2, name.c_str());
        }
        lua_setfield(L, LUA_REGISTRYINDEX, kModulesBeforeScripts);
        return;
    }
    if (same)
        return;
    std::set<std::string> before;
    lua_getfield(L, LUA_REGISTRYINDEX, kModulesBeforeScripts);
    if (lua_istable(L, -1)) {
        lua_pushnil(L);
        while (lua_next(L, -2) != 0) {
            if (lua_type(L, -2) == LUA_TSTRING)
                before.insert(lua_tostring(L, -2));
            lua_pop(L, 1);
        }
    }
    lua_pop(L, 1);
    ForgetModulesSince(L, before);
}

void NoteScriptsRan(lua_State* L, const std::string& digest) {
    lua_pushstring(L, digest.c_str());
    lua_setfield(L, LUA_REGISTRYINDEX, kScriptsDigest);
}
}  // namespace

GameStart::GameStart(ErrorCallback onError) {
    autorelease();
    onError_ = std::move(onError);
    startLoad();
}

GameStart::~GameStart() = default;

void GameStart::startLoad() {
    steps_.clear();
    scheduleOnce(
        [this](float) {
            StepStarted(1);
            ExInit* init = ExInit::Get();
            const bool read = init->init();
            // Also after a failed read: the paths are set either way, as the update reads them.
            update::Configure(init->updateSettings());
            // Reports an earlier start could not send; in the background, never waited for.
            field_report::SendQueued();
            if (read) {
                StepEnded(1, true);
                stepUp();
            } else {
                StepEnded(1, false);
                onError("1");
            }
        },
        kFirstStepDelay, "mm");
    steps_.push_back([this] {
        StepStarted(2);
        if (!ExInit::Get()->luaHot) {
            StepEnded(2, true, true);
            stepUp();
            return;
        }
        ExLuaSource::Get()->tryUpdate(completion("2"));
    });
    steps_.push_back([this] {
        StepStarted(3);
        if (!ExInit::Get()->resHot) {
            StepEnded(3, true, true);
            stepUp();
            return;
        }
        ExResource::Get()->init(completion("3"));
    });
}

// The text serves twice: "2" becomes step 2 for the observer and is also the code given to
// onError(). The token is checked before self is used, because self may point to a destroyed layer
// by then.
std::function<void(bool)> GameStart::completion(const std::string& errorText) {
    GameStart* self = this;
    return [layer = lifetime_.token(), self, errorText](bool ok) {
        // After "@U","quit" the old scripts may restart the game again while this step is in
        // flight; the old start scene and this layer then go, and the late answer must not act.
        if (!layer.alive() || !self->isRunning())
            return;
        StepEnded(std::atoi(errorText.c_str()), ok);
        if (ok) {
            self->stepUp();
        } else {
            self->onError(errorText);
        }
    };
}

void GameStart::stepUp() {
    if (steps_.empty()) {
        onOK();
        return;
    }
    // Taken out of the queue before the call, because a skipped step calls stepUp() from inside
    // itself and would otherwise meet itself again. Nothing follows the call, since the chain may
    // end in onOK() removing this layer.
    auto step = std::move(steps_.front());
    steps_.pop_front();
    step();
}

void GameStart::onError(const std::string& text) {
    if (onError_)
        onError_(text);
}

void GameStart::onOK() {
    ExInit* init = ExInit::Get();
    host::Files& files = host::Files::Get();
    if (init->resHot)
        files.addSearchPath(init->resRoot);
    files.addSearchPath(init->luaHot ? init->luaDir : std::string("lua"));
    if (init->imgEnc)
        host::FileDecoder::Set(Kiv::ImageDecoder::Apply);
    ExLuaC::Get()->setImageTransform(init->imgEnc ? Kiv::ImageDecoder::Apply : nullptr);

    host::ScriptEngine* engine = host::ScriptEngine::Get();
    engine->makeActive();
    lua_State* L = engine->state();
    host::RegisterOptionalBindings(L);
    tolua_register_audio_modle(L);
    lua_ex_node_register(L);
    lua_dragonbones_module_register(L);
    ExLuaC::Get()->initialize();
    engine->setKeyAndSign(content_format::DefaultScriptKey(), content_format::kScriptSign);
    const std::string scripts = init->luaHot ? ExLuaSource::Get()->scriptsDigest() : std::string();
    ForgetModulesOfOtherScripts(L, scripts);
    StartObserver* observer = StartObserver::Get();
    if (observer)
        observer->mainScriptStarting();
    int result = 0;
    if (init->luaHot && init->luaRollback) {
        const std::set<std::string> before = LoadedModules(L);
        std::string error;
        result = RunMainOnTrial(engine, L, &error);
        if (observer)
            observer->mainScriptReturned();
        if (!error.empty() && ExLuaSource::Get()->rollBack("main script error: " + error)) {
            ForgetModulesSince(L, before);
            if (observer)
                observer->mainScriptStarting();
            result = RunMainOnTrial(engine, L, &error);
            if (observer)
                observer->mainScriptReturned();
        }
    } else {
        result = engine->executeScriptFile(kMainScript);
        if (observer)
            observer->mainScriptReturned();
    }
    // After a rollback the good package's scripts ran last.
    NoteScriptsRan(L, init->luaHot ? ExLuaSource::Get()->scriptsDigest() : std::string());
    if (result == 0) {
        // Releases this layer: nothing of it may be touched after this call.
        removeFromParent();
    }
}
