// The scheduler target of the core's own timers (the socket's delivery tick, the send watchdog,
// a resource directory's local check): the scene manager, which is never paused, so these timers
// fire whatever scene is running. Main thread only, as the scheduler is.
#pragma once

namespace Kiv {

void* AlwaysRunningTarget();

}  // namespace Kiv
