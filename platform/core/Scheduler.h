// Keyed timers on a target, and tasks posted to the main thread.
//
// A timer is identified by (key, target). Targets are opaque pointers: a scene node (whose timers
// fire only while it is in the running scene, see Node) or any other object such as the scene
// manager (whose timers always fire). Timers run on the main thread from FrameLoop::frame().
#pragma once

#include <functional>
#include <string>

namespace host {

using TimerCallback = std::function<void(float elapsed)>;

class Scheduler {
  public:
    static constexpr unsigned kRepeatForever = 0xFFFFFFFFu;

    static Scheduler& Get();

    // Main thread only. Runs callback every `interval` seconds (0 = every frame) after an initial
    // `delay`; it runs repeat + 1 times in all, or without end for kRepeatForever. `elapsed` is the
    // time since the timer was scheduled or last ran. A timer with the same (key, target) is
    // replaced. A paused timer does not run until its target is resumed.
    void schedule(TimerCallback callback, void* target, float interval, unsigned repeat, float delay,
                  bool paused, const std::string& key);
    // One run after `delay` seconds.
    void scheduleOnce(TimerCallback callback, void* target, float delay, const std::string& key);
    // Safe from inside any timer callback, including the timer being removed.
    void unschedule(const std::string& key, void* target);
    void unscheduleAllForTarget(void* target);
    bool isScheduled(const std::string& key, void* target) const;
    void pauseTarget(void* target);
    void resumeTarget(void* target);
    // Paused state a new timer of this target starts with (true for nodes not in the running scene).
    bool isTargetPaused(void* target) const;

    // Any thread: `task` runs once on the main thread during the next frame, in order of posting.
    void performOnMainThread(std::function<void()> task);

    // Frame loop only: runs posted tasks, then due timers, in the order they were scheduled.
    void update(float dt);

  private:
    Scheduler() = default;
};

}  // namespace host
