// The stepping driver of the frame loop: runs frames of virtual time one after the other, for
// tests and the host program. Main thread only.
//
// Before each frame it waits for the file flushes still on worker threads (Files::waitForSyncs),
// so their results come in the frame after the request, however long the disk takes.
//
// It lives outside the library a device loads (a device's engine drives its frames itself), so
// core code that called it would not link.
#pragma once

namespace host {

// `frames` frames of dt each (FrameLoop::frame).
void StepFrames(int frames, float dt = 1.0f / 60);
// Frames of dt until at least `seconds` of engine time have passed; nothing when dt <= 0.
void AdvanceSeconds(double seconds, float dt = 1.0f / 60);

}  // namespace host
