// The scheduler's reset for tests and the host program; host only, beside the implementation
// (Scheduler.cpp) whose state it touches. Main thread only.
#pragma once

namespace host::hooks {

// Drops every timer and posted task.
void ResetScheduler();

}  // namespace host::hooks
