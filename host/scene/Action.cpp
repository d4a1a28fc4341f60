#include "platform/scene/Action.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "host/scene/SceneHooks.h"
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

namespace {

// The runner's state lives in this file, so that the host-only hooks beside it reach it without a
// friend in the interface header.
struct RunnerState {
    struct Entry {
        Action* action;
        Node* target;
    };
    std::vector<Entry> entries;              // a null action marks an entry that has ended
    std::unordered_map<Node*, size_t> live;  // actions not ended, by node
    bool updating = false;

    void end(Entry& e) {
        Action* a = e.action;
        e.action = nullptr;
        auto it = live.find(e.target);
        if (it != live.end() && --it->second == 0)
            live.erase(it);
        a->release();
    }

    void compact() {
        entries.erase(
            std::remove_if(entries.begin(), entries.end(), [](const Entry& e) { return !e.action; }),
            entries.end());
    }

    // Cancels and ends every action of `target`, or of every node when `target` is null.
    void cancelFor(Node* target) {
        for (Entry& e : entries) {
            if (e.action && (!target || e.target == target)) {
                e.action->cancel();
                end(e);
            }
        }
        if (!updating)
            compact();
    }
};

RunnerState& TheRunner() {
    // Never destroyed: actions still queued at process end stay reachable.
    static RunnerState* runner = new RunnerState;
    return *runner;
}

}  // namespace

ActionRunner& ActionRunner::Get() {
    static ActionRunner* runner = new ActionRunner;
    return *runner;
}

void ActionRunner::add(Action* action, Node* target) {
    if (!action || !target)
        return;
    RunnerState& r = TheRunner();
    action->retain();
    r.entries.push_back(RunnerState::Entry{action, target});
    ++r.live[target];
    action->start(target);
}

void ActionRunner::removeAllFor(Node* target) {
    RunnerState& r = TheRunner();
    // Every node removal and destruction comes here; most nodes run no action.
    if (target && r.live.count(target))
        r.cancelFor(target);
}

size_t ActionRunner::countFor(Node* target) const {
    RunnerState& r = TheRunner();
    auto it = r.live.find(target);
    return it == r.live.end() ? 0 : it->second;
}

void ActionRunner::update(float dt) {
    RunnerState& r = TheRunner();
    if (r.updating)
        return;
    r.updating = true;
    // Actions added during this update start stepping next frame.
    size_t n = r.entries.size();
    for (size_t i = 0; i < n; ++i) {
        Action* a = r.entries[i].action;
        if (!a || !r.entries[i].target->isRunning())
            continue;
        a->retain();
        float left = a->step(dt);
        // entries may have grown (and moved) during the step.
        if (left >= 0 && r.entries[i].action == a)
            r.end(r.entries[i]);
        a->release();
    }
    r.compact();
    r.updating = false;
}

namespace hooks {

void ResetActions() {
    TheRunner().cancelFor(nullptr);
}

}  // namespace hooks

}  // namespace host
