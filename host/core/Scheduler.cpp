#include "platform/core/Scheduler.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/core/SchedulerHooks.h"
#include "platform/core/ThreadSafety.h"

namespace host {

namespace {

// Float deltas summed over many frames land a hair below the exact sum; a timer that is due
// "at 0.5 s" must still fire in the frame that reaches 0.5 s.
constexpr double kSlack = 1e-6;

struct Timer {
    TimerCallback callback;
    void* target;
    std::string key;
    double interval;
    double delay;
    unsigned repeat;       // runs left after the next one (kRepeatForever: without end)
    double sinceLast = 0;  // time since scheduled or last run
    bool delayPending;
    bool paused;
    bool removed = false;
};

using TimerPtr = std::shared_ptr<Timer>;

}  // namespace

namespace {

// The state behind the class lives in this file, so that the host-only hooks beside it reach it
// without a friend in the interface header.
struct State {
    // Main thread only.
    // In order of scheduling. Removed timers stay here, marked, until the next update sweeps them
    // out, so that unscheduling costs no search through every timer.
    std::vector<TimerPtr> order;
    size_t removedInOrder = 0;
    std::map<std::pair<void*, std::string>, TimerPtr> byKey;
    std::unordered_map<void*, std::vector<TimerPtr>> byTarget;  // each in order of scheduling
    std::set<void*> pausedTargets;

    Mutex tasksLock;
    std::vector<std::function<void()>> tasks GUARDED_BY(tasksLock);

    void sweep() {
        order.erase(std::remove_if(order.begin(), order.end(), [](const TimerPtr& t) { return t->removed; }),
                    order.end());
        removedInOrder = 0;
    }

    void remove(TimerPtr t) {  // by value: `t` may live in byKey or byTarget
        t->removed = true;
        // Without frames (a stopped loop) the marked timers would pile up.
        if (++removedInOrder > order.size() / 2 + 64)
            sweep();
        byKey.erase({t->target, t->key});
        auto it = byTarget.find(t->target);
        if (it != byTarget.end()) {
            auto& v = it->second;
            v.erase(std::remove(v.begin(), v.end(), t), v.end());
            if (v.empty())
                byTarget.erase(it);
        }
    }
};

State& TheState() {
    // Never destroyed, as the singleton it serves.
    static State* state = new State;
    return *state;
}

}  // namespace

Scheduler& Scheduler::Get() {
    static Scheduler scheduler;
    return scheduler;
}

void Scheduler::schedule(TimerCallback callback, void* target, float interval, unsigned repeat, float delay,
                         bool paused, const std::string& key) {
    if (!callback)
        return;
    State& state = TheState();
    auto it = state.byKey.find({target, key});
    if (it != state.byKey.end())
        state.remove(it->second);
    auto t = std::make_shared<Timer>();
    t->callback = std::move(callback);
    t->target = target;
    t->key = key;
    t->interval = interval > 0 ? interval : 0;
    t->delay = delay > 0 ? delay : 0;
    t->repeat = repeat;
    t->delayPending = delay > 0;
    t->paused = paused || isTargetPaused(target);
    state.order.push_back(t);
    state.byKey[{target, key}] = t;
    state.byTarget[target].push_back(t);
}

void Scheduler::scheduleOnce(TimerCallback callback, void* target, float delay, const std::string& key) {
    schedule(std::move(callback), target, 0, 0, delay, isTargetPaused(target), key);
}

void Scheduler::unschedule(const std::string& key, void* target) {
    State& state = TheState();
    auto it = state.byKey.find({target, key});
    if (it != state.byKey.end())
        state.remove(it->second);
}

void Scheduler::unscheduleAllForTarget(void* target) {
    State& state = TheState();
    auto it = state.byTarget.find(target);
    if (it == state.byTarget.end())
        return;
    std::vector<TimerPtr> doomed = it->second;
    for (const TimerPtr& t : doomed)
        state.remove(t);
}

bool Scheduler::isScheduled(const std::string& key, void* target) const {
    State& state = TheState();
    return state.byKey.count({target, key}) != 0;
}

void Scheduler::pauseTarget(void* target) {
    State& state = TheState();
    state.pausedTargets.insert(target);
    auto it = state.byTarget.find(target);
    if (it != state.byTarget.end())
        for (const TimerPtr& t : it->second)
            t->paused = true;
}

void Scheduler::resumeTarget(void* target) {
    State& state = TheState();
    state.pausedTargets.erase(target);
    auto it = state.byTarget.find(target);
    if (it != state.byTarget.end())
        for (const TimerPtr& t : it->second)
            t->paused = false;
}

bool Scheduler::isTargetPaused(void* target) const {
    State& state = TheState();
    return state.pausedTargets.count(target) != 0;
}

void Scheduler::performOnMainThread(std::function<void()> task) {
    State& state = TheState();
    if (!task)
        return;
    MutexLock lock(state.tasksLock);
    state.tasks.push_back(std::move(task));
}

void Scheduler::update(float dt) {
    State& state = TheState();
    // Timers scheduled from here on (by tasks or by other timers) start counting next frame. The
    // snapshot also keeps every timer object (and its callback) alive while it runs, whatever the
    // callback unschedules.
    state.sweep();
    std::vector<TimerPtr> due = state.order;

    std::vector<std::function<void()>> tasks;
    {
        MutexLock lock(state.tasksLock);
        tasks.swap(state.tasks);
    }
    for (auto& task : tasks)
        task();

    for (const TimerPtr& t : due) {
        if (t->removed || t->paused)
            continue;
        t->sinceLast += dt;
        double threshold = t->delayPending ? t->delay : t->interval;
        if (t->sinceLast + kSlack < threshold)
            continue;
        float elapsed = static_cast<float>(t->sinceLast);
        // Keep the part of the frame beyond the due time so that intervals do not drift, but run
        // at most once a frame.
        double left = t->sinceLast - threshold;
        t->sinceLast = (left > 0 && left < t->interval) ? left : 0;
        t->delayPending = false;
        bool last = t->repeat == 0;
        if (!last && t->repeat != kRepeatForever)
            --t->repeat;
        // A one-shot is gone before its callback runs, so the callback sees it unscheduled and
        // may schedule the same key again.
        if (last)
            state.remove(t);
        t->callback(elapsed);
    }
}

namespace hooks {

void ResetScheduler() {
    State& state = TheState();
    for (const TimerPtr& t : state.order)
        t->removed = true;
    state.order.clear();
    state.removedInOrder = 0;
    state.byKey.clear();
    state.byTarget.clear();
    MutexLock lock(state.tasksLock);
    state.tasks.clear();
}

}  // namespace hooks

}  // namespace host
