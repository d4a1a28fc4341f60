/*
 * Keeps a reference-counted tree of nodes in step with the scheduler, the action runner and the
 * event dispatcher. A parent holds one reference to each child, and the child points back without
 * one. Entering and leaving the running scene pass from parent to children, resuming or pausing
 * timers, while cleanup drops timers, actions and listeners. Enter, exit and cleanup walk a
 * retained copy of the child list, since the code they call may change the tree.
 */
#include "platform/scene/Node.h"

#include <algorithm>

#include "platform/log/LogSink.h"
#include "platform/scene/Action.h"
#include "platform/scene/Touch.h"

namespace host {

Node* Node::create() {
    Node* n = new Node;
    n->autorelease();
    return n;
}

Node::Node() {
    // Not in the running scene yet: timers scheduled now wait for onEnter().
    Scheduler::Get().pauseTarget(this);
}

Node::~Node() {
    // Nothing may keep pointing at a node that is gone, even one never cleaned up.
    Scheduler::Get().unscheduleAllForTarget(this);
    Scheduler::Get().resumeTarget(this);  // forgets the paused mark
    ActionRunner::Get().removeAllFor(this);
    EventDispatcher::Get().removeListenersFor(this);
    // Emptied before the releases, so code that a child's destruction runs finds no children here.
    std::vector<Node*> children;
    children.swap(children_);
    for (Node* c : children) {
        c->parent_ = nullptr;
        c->release();
    }
}

void Node::addChild(Node* child, int zOrder) {
    if (!child || child == this)
        return;
    if (child->parent_) {
        EngineLog("addChild: the node already has a parent");
        return;
    }
    child->retain();
    child->parent_ = this;
    child->zOrder_ = zOrder;
    // Stable by z order: after every child of the same or a lower z.
    auto at = std::upper_bound(children_.begin(), children_.end(), zOrder,
                               [](int z, const Node* n) { return z < n->zOrder_; });
    // With children at z 0, 0 and 5, a new one at 0 goes to index 2.
    children_.insert(at, child);
    if (running_)
        child->onEnter();
}

void Node::removeChild(Node* child, bool cleanup) {
    if (!child || child->parent_ != this)
        return;
    detachChild(child, cleanup);
}

void Node::removeFromParent(bool cleanup) {
    if (parent_)
        parent_->removeChild(this, cleanup);
}

void Node::removeAllChildren(bool cleanup) {
    std::vector<Node*> children = children_;
    for (Node* c : children)
        c->retain();
    for (Node* c : children) {
        // An earlier child's exit or cleanup may already have removed this one.
        if (c->parent_ == this)
            detachChild(c, cleanup);
        c->release();
    }
}

void Node::detachChild(Node* child, bool cleanup) {
    // The child's exit may run code that changes this node's children; hold it until done.
    child->retain();
    if (child->running_)
        child->onExit();
    // Without cleanup the timers stay paused and the actions stay queued, so both go on if the
    // node is added to a running parent again.
    if (cleanup)
        child->cleanup();
    // Exit or cleanup may have detached the child already; the parent's reference is released only
    // while the child is still here.
    if (child->parent_ == this) {
        auto it = std::find(children_.begin(), children_.end(), child);
        if (it != children_.end()) {
            children_.erase(it);
            child->parent_ = nullptr;
            child->release();
        }
    }
    child->release();
}

// The search starts at this node, so a Scene returns itself; null when no Scene is above.
Scene* Node::scene() {
    for (Node* n = this; n; n = n->parent_)
        if (Scene* s = dynamic_cast<Scene*>(n))
            return s;
    return nullptr;
}

void Node::onEnter() {
    running_ = true;
    Scheduler::Get().resumeTarget(this);
    std::vector<Node*> children = children_;
    for (Node* c : children)
        c->retain();
    for (Node* c : children) {
        // Skips a child that addChild entered during an earlier callback, and enters no more once
        // this node has itself exited.
        if (c->parent_ == this && !c->running_ && running_)
            c->onEnter();
        c->release();
    }
}

void Node::onExit() {
    // Cleared before the children exit, so that a child added meanwhile is not entered.
    running_ = false;
    Scheduler::Get().pauseTarget(this);
    std::vector<Node*> children = children_;
    for (Node* c : children)
        c->retain();
    for (Node* c : children) {
        if (c->parent_ == this && c->running_)
            c->onExit();
        c->release();
    }
}

void Node::cleanup() {
    stopAllActions();
    Scheduler::Get().unscheduleAllForTarget(this);
    EventDispatcher::Get().removeListenersFor(this);
    std::vector<Node*> children = children_;
    for (Node* c : children)
        c->retain();
    for (Node* c : children) {
        c->cleanup();
        c->release();
    }
}

void Node::schedule(TimerCallback callback, float interval, const std::string& key) {
    schedule(std::move(callback), interval, Scheduler::kRepeatForever, 0, key);
}

void Node::schedule(TimerCallback callback, float interval, unsigned repeat, float delay,
                    const std::string& key) {
    Scheduler::Get().schedule(std::move(callback), this, interval, repeat, delay, !running_, key);
}

void Node::scheduleOnce(TimerCallback callback, float delay, const std::string& key) {
    schedule(std::move(callback), 0, 0, delay, key);
}

void Node::unschedule(const std::string& key) {
    Scheduler::Get().unschedule(key, this);
}

bool Node::isScheduled(const std::string& key) const {
    return Scheduler::Get().isScheduled(key, const_cast<Node*>(this));
}

// Works before the node enters too: the action starts at once, but the runner steps it only while
// the node is running.
void Node::runAction(Action* action) {
    if (action)
        ActionRunner::Get().add(action, this);
}

void Node::stopAllActions() {
    ActionRunner::Get().removeAllFor(this);
}

Scene* Scene::create() {
    Scene* s = new Scene;
    s->autorelease();
    return s;
}

Layer* Layer::create() {
    Layer* l = new Layer;
    l->autorelease();
    return l;
}

}  // namespace host
