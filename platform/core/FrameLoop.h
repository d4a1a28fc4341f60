// The frame loop and its two drivers: a real-time loop for the host program and a stepping driver
// for tests that advances virtual time frame by frame. Main thread only.
//
// The stepping driver (step, advance) is test scaffolding: it is defined in the host extras
// (FrameDrivers.cpp), not in the core library, so core code that called it would not link.
#pragma once

#include <functional>

namespace host {

class FrameLoop {
  public:
    static FrameLoop& Get();

    // One frame: advances the clock by dt, then (unless stopped) applies a pending scene change,
    // runs posted tasks and timers, runs actions, and drains the release pool.
    void frame(float dt);

    // Stepping driver (host extras only): `frames` frames of dt each.
    void step(int frames, float dt = 1.0f / 60);
    // Stepping driver (host extras only): frames of dt until at least `seconds` of engine time have passed.
    void advance(double seconds, float dt = 1.0f / 60);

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
