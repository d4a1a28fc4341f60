#include "simulator/core/FrameStepper.h"

#include "platform/core/FrameLoop.h"
#include "platform/files/Files.h"

namespace host {

namespace {

// A flush on worker threads posts its result to the main thread: waiting for it before each frame
// makes the frame that takes the result the one after the request, however long the disk takes.
void VirtualFrame(float dt) {
    Files::Get().waitForSyncs();
    FrameLoop::Get().frame(dt);
}

}  // namespace

void StepFrames(int frames, float dt) {
    for (int i = 0; i < frames; ++i)
        VirtualFrame(dt);
}

void AdvanceSeconds(double seconds, float dt) {
    if (dt <= 0)
        return;
    double passed = 0;
    while (passed + 1e-9 < seconds) {
        VirtualFrame(dt);
        passed += dt;
    }
}

}  // namespace host
