#include "platform/scene/SceneManager.h"

#include <algorithm>
#include <vector>

#include "platform/scene/Node.h"

namespace host {

struct SceneManager::State {
    std::vector<Scene*> stack;  // one reference each
    Scene* running = nullptr;   // one reference
    bool applying = false;
};

SceneManager& SceneManager::Get() {
    static SceneManager manager;
    return manager;
}

SceneManager::SceneManager() : state_(new State) {}

void SceneManager::runWithScene(Scene* scene) {
    if (!scene)
        return;
    scene->retain();
    state_->stack.push_back(scene);
}

void SceneManager::replaceScene(Scene* scene) {
    if (!scene)
        return;
    scene->retain();
    if (state_->stack.empty()) {
        state_->stack.push_back(scene);
        return;
    }
    Scene* old = state_->stack.back();
    state_->stack.back() = scene;
    old->release();
}

void SceneManager::popToRootScene() {
    while (state_->stack.size() > 1) {
        Scene* top = state_->stack.back();
        state_->stack.pop_back();
        top->release();
    }
}

Scene* SceneManager::runningScene() const {
    return state_->running;
}

size_t SceneManager::stackSize() const {
    return state_->stack.size();
}

Scene* SceneManager::stackAt(size_t index) const {
    return index < state_->stack.size() ? state_->stack[index] : nullptr;
}

void SceneManager::applyPending() {
    // A scene's enter or exit may change the stack again; that change waits for the next frame.
    if (state_->applying)
        return;
    Scene* top = state_->stack.empty() ? nullptr : state_->stack.back();
    if (top == state_->running)
        return;
    state_->applying = true;
    Scene* old = state_->running;
    state_->running = nullptr;
    if (old) {
        if (old->isRunning())
            old->onExit();
        // A scene still on the stack (something was pushed over it) keeps its timers and
        // actions for when it runs again; a popped or replaced one is done.
        if (std::find(state_->stack.begin(), state_->stack.end(), old) == state_->stack.end())
            old->cleanup();
        old->release();
    }
    if (top) {
        top->retain();
        state_->running = top;
        top->onEnter();
    }
    state_->applying = false;
}

void SceneManager::resetForTests() {
    Scene* old = state_->running;
    state_->running = nullptr;
    std::vector<Scene*> stack;
    stack.swap(state_->stack);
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

}  // namespace host
