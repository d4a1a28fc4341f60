// The runtime object behind a display (internal to the runtime): what it shows and its animation.
#pragma once

#include <memory>

#include "host/image/Texture.h"
#include "platform/bones/Animation.h"
#include "platform/bones/BonesData.h"
#include "platform/core/Ref.h"

namespace host::bones {

struct Armature {
    // Shared with the factory, so clearing the factory leaves built displays whole.
    std::shared_ptr<const SkeletonData> data;
    std::shared_ptr<const TextureAtlasData> atlas;
    const ArmatureData* armature = nullptr;  // inside data
    Animation animation;
    RefPtr<Texture> texture;
};

Armature* TakeArmature();                 // from the pool, or new
void ReturnArmature(Armature* armature);  // emptied, into the pool

}  // namespace host::bones
