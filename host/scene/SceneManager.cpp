#include "platform/scene/SceneManager.h"

#include <algorithm>
#include <vector>

#include "host/scene/SceneHooks.h"
#include "platform/scene/Node.h"

namespace host {

namespace {

// The state behind the class lives in this file, so that the host-only hooks beside it reach it
// without a friend in the interface header.
struct State {
    std::vector<Scene*> stack;  // one reference each
    Scene* running = nullptr;   // one reference
    bool applying = false;
};

State& TheState() {
    // Never destroyed, as the singleton it serves.
    static State* state = new State;
    return *state;
}

}  // namespace

SceneManager& SceneManager::Get() {
    static SceneManager manager;
    return manager;
}

void SceneManager::runWithScene(Scene* scene) {
    State& state = TheState();
    if (!scene)
        return;
    scene->retain();
    state.stack.push_back(scene);
}

void SceneManager::replaceScene(Scene* scene) {
    State& state = TheState();
    if (!scene)
        return;
    scene->retain();
    if (state.stack.empty()) {
        state.stack.push_back(scene);
        return;
    }
    Scene* old = state.stack.back();
    state.stack.back() = scene;
    old->release();
}

void SceneManager::popToRootScene() {
    State& state = TheState();
    while (state.stack.size() > 1) {
        Scene* top = state.stack.back();
        state.stack.pop_back();
        top->release();
    }
}

Scene* SceneManager::runningScene() const {
    State& state = TheState();
    return state.running;
}

size_t SceneManager::stackSize() const {
    State& state = TheState();
    return state.stack.size();
}

Scene* SceneManager::stackAt(size_t index) const {
    State& state = TheState();
    return index < state.stack.size() ? state.stack[index] : nullptr;
}

void SceneManager::applyPending() {
    State& state = TheState();
    // A scene's enter or exit may change the stack again; that change waits for the next frame.
    if (state.applying)
        return;
    Scene* top = state.stack.empty() ? nullptr : state.stack.back();
    if (top == state.running)
        return;
    state.applying = true;
    Scene* old = state.running;
    state.running = nullptr;
    if (old) {
        if (old->isRunning())
            old->onExit();
        // A scene still on the stack (something was pushed over it) keeps its timers and
        // actions for when it runs again; a popped or replaced one is done.
        if (std::find(state.stack.begin(), state.stack.end(), old) == state.stack.end())
            old->cleanup();
        old->release();
    }
    if (top) {
        top->retain();
        state.running = top;
        top->onEnter();
    }
    state.applying = false;
}

namespace hooks {

void ResetScenes() {
    State& state = TheState();
    Scene* old = state.running;
    state.running = nullptr;
    std::vector<Scene*> stack;
    stack.swap(state.stack);
    if (old) {
        if (old->isRunning())
            old->onExit();
        old->cleanup();
        old->release();
    }
    for (Scene* s : stack) {
        s->cleanup();
        s->release();
    }
}

}  // namespace hooks

}  // namespace host
