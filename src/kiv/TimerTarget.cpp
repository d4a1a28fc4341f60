/*
 * Returns the scene manager singleton's address, so schedule and unschedule calls match.
 */
#include "kiv/TimerTarget.h"

#include "platform/scene/SceneManager.h"

namespace Kiv {

void* AlwaysRunningTarget() {
    return &host::SceneManager::Get();
}

}  // namespace Kiv
