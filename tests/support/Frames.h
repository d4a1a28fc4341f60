// Waiting on real I/O from tests (with frames or without), and a clean engine between tests.
#pragma once

#include <functional>

namespace testing_support {

// Runs frames of `dt` engine seconds, yielding briefly in real time between them, until done()
// holds (true) or `realSeconds` of real time have passed (false). Main thread only.
bool PumpUntil(const std::function<bool()>& done, double realSeconds = 10, float dt = 1.0f / 60);

// Waits on real I/O alone, without running frames, until done() holds (true) or `realSeconds` of
// real time have passed (false). Any thread.
bool WaitUntil(const std::function<bool()>& done, double realSeconds = 10);

// Drops every scene, timer, posted task, action and touch listener, settles the release pool and
// starts the frame loop's animation again.
void ResetEngine();

}  // namespace testing_support
