// The virtual-time driver of the frame loop, for tests and the host program. It lives outside the
// core library because a device's engine drives its frames itself.
#include "platform/core/FrameLoop.h"

namespace host {

void FrameLoop::step(int frames, float dt) {
    for (int i = 0; i < frames; ++i)
        frame(dt);
}

void FrameLoop::advance(double seconds, float dt) {
    if (dt <= 0)
        return;
    double passed = 0;
    while (passed + 1e-9 < seconds) {
        frame(dt);
        passed += dt;
    }
}

}  // namespace host
