/*
 * Connects the engine's life-cycle calls to the game. ExShellAppInit() creates the application
 * object; launch puts up an empty scene, installs the script interface and lets the runner build
 * the start scene. Going to the background stops the frame loop and then pauses the sound, and
 * coming back starts them in the same order.
 */
#include "boot/MyApplication.h"

#include <memory>

#include "bridge/ExGame.h"
#include "platform/audio/AudioEngine.h"
#include "platform/core/FrameLoop.h"
#include "platform/jni/AppEntry.h"
#include "platform/log/LogSink.h"
#include "platform/scene/GlView.h"
#include "platform/scene/Node.h"
#include "platform/scene/SceneManager.h"

namespace {
std::unique_ptr<MyApplication> g_application;
}  // namespace

extern "C" void ExShellAppInit(JNIEnv*) {
    host::LogWrite(host::kLogDebug, "main", "ExShellAppInit");
    // reset() stores the new object before it destroys an older one.
    g_application.reset(new MyApplication);
}

MyApplication::~MyApplication() {
    host::AudioEngine::Get().end();
}

void MyApplication::initContextAttributes() {
    host::GlContextAttributes attributes;
    attributes.red = 8;
    attributes.green = 8;
    attributes.blue = 8;
    attributes.alpha = 8;
    attributes.depth = 24;
    attributes.stencil = 8;
    host::GlView::Get().setContextAttributes(attributes);
}

bool MyApplication::onLaunched() {
    host::SceneManager::Get().runWithScene(host::Scene::create());
    // Installed before run(), so script calls without a handler find it from the start.
    ExGame::Get()->setInterface(new MyInterface);
    ExGame::Get()->run();
    return true;
}

void MyApplication::onEnteredBackground() {
    host::FrameLoop::Get().stopAnimation();
    host::AudioEngine::Get().pauseAll();
}

void MyApplication::onEnteringForeground() {
    host::FrameLoop::Get().startAnimation();
    host::AudioEngine::Get().resumeAll();
}
