/*
 * Polls a condition against a steady-clock deadline, either while driving engine frames or while
 * only sleeping, and clears the engine's process-wide state between tests. Both waits ask the
 * condition before they look at the clock, so one that already holds succeeds even with a timeout
 * of zero.
 */
#include "support/Frames.h"

#include <chrono>
#include <thread>

#include "host/core/ReleasePool.h"
#include "platform/audio/AudioEngine.h"
#include "platform/core/FrameLoop.h"
#include "platform/core/Ref.h"
#include "platform/core/Scheduler.h"
#include "platform/files/Files.h"
#include "platform/scene/Action.h"
#include "platform/scene/SceneManager.h"
#include "platform/scene/Touch.h"
#include "support/hooks/TestHooks.h"

namespace testing_support {

bool PumpUntil(const std::function<bool()>& done, double realSeconds, float dt) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(realSeconds);
    while (!done()) {
        // The deadline is checked only between frames, so a long frame can overrun it; a result
        // from that last frame still counts, because done() is asked first.
        if (std::chrono::steady_clock::now() >= until)
            return false;
        // As the virtual-time driver does: a flush's result comes the frame after its request.
        host::Files::Get().waitForSyncs();
        host::FrameLoop::Get().frame(dt);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool WaitUntil(const std::function<bool()>& done, double realSeconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(realSeconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void ResetEngine() {
    host::TestHooks::ResetScenes();
    // The audio engine's hook is a timer; let it leave the scheduler properly before timers go.
    host::AudioEngine::Get().end();
    host::TestHooks::ResetScheduler();
    host::TestHooks::ResetActions();
    host::TestHooks::ResetTouches();
    // Drained after the resets, so anything they leave in the pool goes now and not during the
    // next test.
    host::ReleasePool::Drain();
    host::FrameLoop::Get().startAnimation();
    host::FrameLoop::Get().clearQuit();
}

}  // namespace testing_support
