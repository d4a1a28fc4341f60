/*
 * Advances the program one frame at a time: the clock first, then scene changes, scheduled
 * callbacks and actions, and finally the release of autoreleased objects. runRealTime() repeats
 * frame() at a steady pace until it is told to stop. Only the quit flag is atomic; the rest of the
 * state has no protection and belongs to the thread that runs the frames.
 */
#include "platform/core/FrameLoop.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "host/core/ReleasePool.h"
#include "host/log/LogEcho.h"
#include "platform/core/Clock.h"
#include "platform/core/Ref.h"
#include "platform/core/Scheduler.h"
#include "platform/log/LogSink.h"
#include "platform/scene/Action.h"
#include "platform/scene/SceneManager.h"

namespace host {

struct FrameLoop::State {
    bool animating = true;
    bool inFrame = false;
    unsigned long long frames = 0;
    std::atomic<bool> quit{false};
};

FrameLoop& FrameLoop::Get() {
    static FrameLoop loop;
    return loop;
}

FrameLoop::FrameLoop() : state_(new State) {}

void FrameLoop::frame(float dt) {
    if (state_->inFrame) {
        // A frame started from inside a frame would run callbacks inside callbacks.
        EngineLog("frame requested inside a frame; ignored");
        return;
    }
    state_->inFrame = true;
    OpenLogFrame();
    if (dt < 0)
        dt = 0;
    // The clock moves even while animation is stopped; only scenes, scheduler and actions stand
    // still.
    Clock::Get().advance(dt);
    if (state_->animating) {
        SceneManager::Get().applyPending();
        Scheduler::Get().update(dt);
        ActionRunner::Get().update(dt);
    }
    // Drained after the updates, so an object autoreleased during them stays usable until the
    // frame's callbacks are done.
    ReleasePool::Drain();
    ++state_->frames;
    CloseLogFrame();
    state_->inFrame = false;
}

void FrameLoop::runRealTime(int fps, const std::function<bool()>& keepGoing,
                            const std::function<void()>& onFrame) {
    using clock = std::chrono::steady_clock;
    if (fps <= 0)
        fps = 60;
    const auto period = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / fps));
    auto last = clock::now();
    auto next = last + period;
    while (!quitRequested() && (!keepGoing || keepGoing())) {
        std::this_thread::sleep_until(next);
        auto now = clock::now();
        // Passes the time measured since the last frame rather than the period, so a late frame
        // advances the program by the full delay.
        frame(std::chrono::duration<float>(now - last).count());
        last = now;
        if (onFrame)
            onFrame();
        // Counts from the planned time, not from now, so small delays in waking up do not add up.
        next += period;
        // After a long frame, start the pace again instead of running frames back to back.
        if (next < now)
            next = now + period;
    }
}

// The flag is tested once per frame, so a call from a scheduled callback still lets that frame's
// actions run.
void FrameLoop::stopAnimation() {
    state_->animating = false;
}

void FrameLoop::startAnimation() {
    state_->animating = true;
}

bool FrameLoop::isAnimating() const {
    return state_->animating;
}

// Takes effect between frames. The flag stays set, so a later runRealTime() returns at once unless
// clearQuit() is called first.
void FrameLoop::quit() {
    state_->quit = true;
}

bool FrameLoop::quitRequested() const {
    return state_->quit;
}

void FrameLoop::clearQuit() {
    state_->quit = false;
}

unsigned long long FrameLoop::frameCount() const {
    return state_->frames;
}

}  // namespace host
