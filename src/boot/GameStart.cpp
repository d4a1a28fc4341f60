#include "boot/GameStart.h"

#include <cstdlib>

#include "boot/ExInit.h"
#include "boot/ImageDecoder.h"
#include "boot/StartObserver.h"
#include "bridge/ExLuaC.h"
#include "bridge/modules/AudioModule.h"
#include "bridge/modules/DragonBonesModule.h"
#include "bridge/modules/NodeModule.h"
#include "platform/files/Files.h"
#include "platform/image/ImageLoader.h"
#include "platform/script/ScriptEngine.h"
#include "update/ContentFormat.h"
#include "update/ExLuaSource.h"
#include "update/ExResource.h"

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
            if (ExInit::Get()->init()) {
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
        host::FileDecoder::Set(ImageDecoder::Apply);

    host::ScriptEngine* engine = host::ScriptEngine::Get();
    engine->makeActive();
    lua_State* L = engine->state();
    host::RegisterOptionalBindings(L);
    tolua_register_audio_modle(L);
    lua_ex_node_register(L);
    lua_dragonbones_module_register(L);
    ExLuaC::Get()->initialize();
    engine->setKeyAndSign(ExContent::DefaultScriptKey(), ExContent::kScriptSign);
    StartObserver* observer = StartObserver::Get();
    if (observer)
        observer->mainScriptStarting();
    const int result = engine->executeScriptFile(kMainScript);
    if (observer)
        observer->mainScriptReturned();
    if (result == 0) {
        // Releases this layer: nothing of it may be touched after this call.
        removeFromParent();
    }
}
