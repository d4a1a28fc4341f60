// The skeleton data and texture atlas readers over arbitrary bytes: no crash, and what they accept
// holds together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/bones/BonesParse.h"
#include "platform/bones/Animation.h"
#include "platform/bones/BonesData.h"

// Both parsers get the same bytes, independently of each other. A refused skeleton must come with
// a reason in why, and an accepted one must be playable to the end of each animation.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    host::bones::SkeletonData skeleton;
    std::string why;
    if (host::bones::ParseSkeletonData(text, &skeleton, &why)) {
        // The negated form also aborts on a NaN rate, which a plain "<= 0" test would let through.
        if (!(skeleton.frameRate > 0))
            std::abort();
        for (const auto& armature : skeleton.armatures) {
            if (armature.name.empty() || !(armature.frameRate > 0))
                std::abort();
            // One player serves all animations of the armature, so each play() starts from
            // whatever state the previous animation left.
            host::bones::Animation player(&armature);
            for (const auto& a : armature.animations) {
                if (a.name.empty() || a.duration < 0 || a.playTimes < 0)
                    std::abort();
                if (!player.play(a.name, -1))
                    std::abort();
                // Eight steps make two seconds: a one-second animation reaches its end at the
                // fourth step, and the time must still stay within its length.
                for (int i = 0; i < 8; ++i)
                    player.advanceTime(0.25);
                // A repeated name plays the first animation of that name.
                if (player.currentTime() < 0 ||
                    player.currentTime() > armature.seconds(*armature.animation(a.name)))
                    std::abort();
            }
        }
    } else if (why.empty()) {
        std::abort();
    }
    host::bones::TextureAtlasData atlas;
    if (host::bones::ParseTextureAtlasData(text, &atlas, &why)) {
        if (atlas.imagePath.empty() || atlas.width < 0 || atlas.height < 0)
            std::abort();
        for (const auto& r : atlas.regions)
            if (r.name.empty() || r.width < 0 || r.height < 0)
                std::abort();
    }
    return 0;
}
