#include "platform/scene/Touch.h"

#include <algorithm>
#include <map>
#include <memory>
#include <unordered_map>

#include "host/scene/SceneHooks.h"
#include "platform/scene/Node.h"
#include "platform/scene/SceneManager.h"

namespace host {

TouchListener* TouchListener::create() {
    TouchListener* l = new TouchListener;
    l->autorelease();
    return l;
}

namespace {

struct Registration {
    TouchListener* listener;  // one reference while registered
    Node* node;
    bool removed = false;
};

using RegPtr = std::shared_ptr<Registration>;

// Draw order of the running scene: children below zero, the node, then the other children.
void NumberInDrawOrder(Node* n, std::unordered_map<Node*, size_t>& order) {
    const auto& kids = n->children();
    size_t i = 0;
    for (; i < kids.size() && kids[i]->zOrder() < 0; ++i)
        NumberInDrawOrder(kids[i], order);
    order[n] = order.size();
    for (; i < kids.size(); ++i)
        NumberInDrawOrder(kids[i], order);
}

}  // namespace

namespace {

// The state behind the class lives in this file, so that the host-only hooks beside it reach it
// without a friend in the interface header.
struct State {
    std::vector<RegPtr> registrations;          // in order of registration
    std::map<int, std::vector<RegPtr>> claims;  // touch id -> listeners that claimed it

    void drop(RegPtr r) {  // by value: `r` may live in registrations
        if (r->removed)
            return;
        r->removed = true;
        registrations.erase(std::remove(registrations.begin(), registrations.end(), r), registrations.end());
        r->listener->release();
    }
    static bool hears(const RegPtr& r) { return !r->removed && r->node->isRunning(); }
};

State& TheState() {
    // Never destroyed, as the singleton it serves.
    static State* state = new State;
    return *state;
}

}  // namespace

EventDispatcher& EventDispatcher::Get() {
    static EventDispatcher dispatcher;
    return dispatcher;
}

void EventDispatcher::addListenerWithSceneGraphPriority(TouchListener* listener, Node* node) {
    State& state = TheState();
    if (!listener || !node)
        return;
    for (const RegPtr& r : state.registrations)
        if (r->listener == listener)
            return;
    listener->retain();
    state.registrations.push_back(std::make_shared<Registration>(Registration{listener, node}));
}

void EventDispatcher::removeListener(TouchListener* listener) {
    State& state = TheState();
    std::vector<RegPtr> regs = state.registrations;
    for (const RegPtr& r : regs)
        if (r->listener == listener)
            state.drop(r);
}

void EventDispatcher::removeListenersFor(Node* node) {
    State& state = TheState();
    std::vector<RegPtr> regs = state.registrations;
    for (const RegPtr& r : regs)
        if (r->node == node)
            state.drop(r);
}

size_t EventDispatcher::listenerCount() const {
    State& state = TheState();
    return state.registrations.size();
}

void EventDispatcher::touchBegan(int id, Vec2 location) {
    State& state = TheState();
    std::unordered_map<Node*, size_t> order;
    if (Scene* s = SceneManager::Get().runningScene())
        NumberInDrawOrder(s, order);
    std::vector<RegPtr> regs;
    for (const RegPtr& r : state.registrations)
        if (State::hears(r) && order.count(r->node))
            regs.push_back(r);
    // Top first; listeners of one node in order of registration.
    std::stable_sort(regs.begin(), regs.end(),
                     [&](const RegPtr& a, const RegPtr& b) { return order[a->node] > order[b->node]; });

    state.claims.erase(id);
    Touch touch{id, location};
    for (const RegPtr& r : regs) {
        if (!State::hears(r))
            continue;  // removed (or its node left) while an earlier listener ran
        // The listener object stays alive while its callback runs, even if it removes itself.
        RefPtr<TouchListener> hold(r->listener);
        auto began = r->listener->onBegan;  // the callback may replace itself
        if (!began || !began(touch))
            continue;
        state.claims[id].push_back(r);
        if (r->listener->swallowTouches)
            break;
    }
}

namespace {

template <typename Member>
void Deliver(const std::vector<RegPtr>& claimed, Touch& touch, Member member) {
    for (const RegPtr& r : claimed) {
        if (r->removed || !r->node->isRunning())
            continue;
        RefPtr<TouchListener> hold(r->listener);
        auto& fn = r->listener->*member;
        if (fn) {
            auto call = fn;  // the callback may replace itself
            call(touch);
        }
    }
}

}  // namespace

void EventDispatcher::touchMoved(int id, Vec2 location) {
    State& state = TheState();
    auto it = state.claims.find(id);
    if (it == state.claims.end())
        return;
    std::vector<RegPtr> claimed = it->second;
    Touch touch{id, location};
    Deliver(claimed, touch, &TouchListener::onMoved);
}

namespace {

// Ends a touch: its claims are dropped before the listeners hear the end, so a listener may start
// a new touch with the same id from inside its callback.
template <typename Member>
void EndTouch(std::map<int, std::vector<RegPtr>>& claims, int id, Vec2 location, Member member) {
    auto it = claims.find(id);
    if (it == claims.end())
        return;
    std::vector<RegPtr> claimed = std::move(it->second);
    claims.erase(it);
    Touch touch{id, location};
    Deliver(claimed, touch, member);
}

}  // namespace

void EventDispatcher::touchEnded(int id, Vec2 location) {
    State& state = TheState();
    EndTouch(state.claims, id, location, &TouchListener::onEnded);
}

void EventDispatcher::touchCancelled(int id, Vec2 location) {
    State& state = TheState();
    EndTouch(state.claims, id, location, &TouchListener::onCancelled);
}

void EventDispatcher::tap(Vec2 location) {
    touchBegan(0, location);
    touchEnded(0, location);
}

namespace hooks {

void ResetTouches() {
    State& state = TheState();
    std::vector<RegPtr> regs = state.registrations;
    for (const RegPtr& r : regs)
        state.drop(r);
    state.claims.clear();
}

}  // namespace hooks

}  // namespace host
