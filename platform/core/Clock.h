// The one time source of the host layer. The frame drivers advance it (by real elapsed time or by
// virtual steps); frame deltas, timers, audio durations and wall-clock seconds all read it.
// Any thread may read; only the main thread advances.
#pragma once

#include <cstdint>

namespace host {

class Clock {
  public:
    static Clock& Get();

    // Seconds of engine time since the process started.
    double now() const;
    // Wall-clock seconds: the real time at start plus engine time, so virtual time moves it too.
    int64_t wallSeconds() const;
    // Called by the frame drivers only.
    void advance(double seconds);

  private:
    Clock();
    struct State;
    State* state_;
};

}  // namespace host
