// The frame loop and its real-time driver. Main thread only. (Tests and the host program step
// virtual time with the driver of simulator/core/FrameStepper.h, which a device does not have.)
#pragma once

#include <functional>

namespace host {

class FrameLoop {
  public:
    static FrameLoop& Get();

    // One frame: advances the clock by dt, then (unless stopped) applies a pending scene change,
    // runs posted tasks and timers, runs actions, and drains the release pool.
    void frame(float dt);

    // Real-time driver: frames at `fps` until quit() is called or `keepGoing` returns false.
    // `onFrame` (may be empty) runs after every frame.
    void runRealTime(int fps, const std::function<bool()>& keepGoing = {},
                     const std::function<void()>& onFrame = {});

    // The app's background and foreground: a stopped loop keeps time but runs no timers,
    // actions or scene changes.
    void stopAnimation();
    void startAnimation();
    bool isAnimating() const;

    // Asks the real-time driver to return (the app leaves). Any thread.
    void quit();
    bool quitRequested() const;
    void clearQuit();

    unsigned long long frameCount() const;

  private:
    FrameLoop();
    struct State;
    State* state_;
};

}  // namespace host
