#include "simulator/core/FrameStepper.h"

#include "platform/core/FrameLoop.h"

namespace host {

void StepFrames(int frames, float dt) {
    for (int i = 0; i < frames; ++i)
        FrameLoop::Get().frame(dt);
}

void AdvanceSeconds(double seconds, float dt) {
    if (dt <= 0)
        return;
    double passed = 0;
    while (passed + 1e-9 < seconds) {
        FrameLoop::Get().frame(dt);
        passed += dt;
    }
}

}  // namespace host
