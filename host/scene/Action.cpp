#include "platform/scene/Action.h"

#include <algorithm>

#include "platform/scene/Node.h"

namespace host {

Delay* Delay::create(float seconds) {
    Delay* d = new Delay;
    d->duration_ = seconds > 0 ? seconds : 0;
    d->left_ = d->duration_;
    d->autorelease();
    return d;
}

void Delay::start(Node* target) {
    Action::start(target);
    left_ = duration_;
}

float Delay::step(float dt) {
    left_ -= dt;
    return left_ <= 0 ? -left_ : -1.0f;
}

Call* Call::create(std::function<void()> fn) {
    Call* c = new Call;
    c->fn_ = std::move(fn);
    c->autorelease();
    return c;
}

float Call::step(float dt) {
    // The runner holds this action while it runs, so the function may remove the node that
    // runs it (which cancels and releases the action).
    if (fn_ && !cancelled())
        fn_();
    return dt;
}

Sequence* Sequence::create(std::vector<Action*> actions) {
    Sequence* s = new Sequence;
    for (Action* a : actions) {
        if (!a)
            continue;
        a->retain();
        s->actions_.push_back(a);
    }
    s->autorelease();
    return s;
}

Sequence::~Sequence() {
    for (Action* a : actions_)
        a->release();
}

void Sequence::start(Node* target) {
    Action::start(target);
    current_ = 0;
    if (!actions_.empty())
        actions_[0]->start(target);
}

float Sequence::step(float dt) {
    while (current_ < actions_.size()) {
        float left = actions_[current_]->step(dt);
        // A call in the sequence may have removed the node; nothing more runs then.
        if (cancelled())
            return -1.0f;
        if (left < 0)
            return -1.0f;
        ++current_;
        if (current_ == actions_.size())
            return left;
        actions_[current_]->start(target_);
        dt = left;
    }
    return dt;
}

void Sequence::cancel() {
    Action::cancel();
    for (Action* a : actions_)
        a->cancel();
}

ActionRunner& ActionRunner::Get() {
    // Never destroyed: actions still queued at process end stay reachable.
    static ActionRunner* runner = new ActionRunner;
    return *runner;
}

void ActionRunner::add(Action* action, Node* target) {
    if (!action || !target)
        return;
    action->retain();
    entries_.push_back(Entry{action, target});
    ++live_[target];
    action->start(target);
}

void ActionRunner::end(Entry& e) {
    Action* a = e.action;
    e.action = nullptr;
    auto it = live_.find(e.target);
    if (it != live_.end() && --it->second == 0)
        live_.erase(it);
    a->release();
}

void ActionRunner::removeAllFor(Node* target) {
    // Every node removal and destruction comes here; most nodes run no action.
    if (!live_.count(target))
        return;
    for (Entry& e : entries_) {
        if (e.action && e.target == target) {
            e.action->cancel();
            end(e);
        }
    }
    if (!updating_)
        compact();
}

size_t ActionRunner::countFor(Node* target) const {
    auto it = live_.find(target);
    return it == live_.end() ? 0 : it->second;
}

void ActionRunner::compact() {
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.action; }),
                   entries_.end());
}

void ActionRunner::update(float dt) {
    if (updating_)
        return;
    updating_ = true;
    // Actions added during this update start stepping next frame.
    size_t n = entries_.size();
    for (size_t i = 0; i < n; ++i) {
        Action* a = entries_[i].action;
        if (!a || !entries_[i].target->isRunning())
            continue;
        a->retain();
        float left = a->step(dt);
        // entries_ may have grown (and moved) during the step.
        if (left >= 0 && entries_[i].action == a)
            end(entries_[i]);
        a->release();
    }
    compact();
    updating_ = false;
}

void ActionRunner::resetForTests() {
    for (Entry& e : entries_) {
        if (e.action) {
            e.action->cancel();
            end(e);
        }
    }
    if (!updating_)
        compact();
}

}  // namespace host
