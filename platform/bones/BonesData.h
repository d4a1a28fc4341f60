// The data the skeletal animation runtime reads: skeleton data files and texture atlas files in
// the open JSON exchange format (see docs/script-modules.md). Parsed once, then read-only; any
// thread may parse.
#pragma once

#include <string>
#include <vector>

namespace host::bones {

struct AnimationData {
    std::string name;
    double duration = 0;  // in frames of the armature's frame rate
    int playTimes = 1;    // 0 = loop for ever
};

struct ArmatureData {
    std::string name;
    double frameRate = 0;  // frames per second (the file's own when the armature gives none)
    std::vector<AnimationData> animations;

    const AnimationData* animation(const std::string& name) const;
    double seconds(const AnimationData& a) const { return frameRate > 0 ? a.duration / frameRate : 0; }
};

struct SkeletonData {
    std::string name;
    std::string version;
    double frameRate = 24;
    float scale = 1;
    std::vector<ArmatureData> armatures;

    const ArmatureData* armature(const std::string& name) const;
};

struct AtlasRegion {
    std::string name;
    int x = 0, y = 0, width = 0, height = 0;
};

struct TextureAtlasData {
    std::string name;
    std::string imagePath;  // as the file gives it
    std::string imageFile;  // the name the image loader is given: imagePath beside the atlas file
    int width = 0, height = 0;
    float scale = 1;
    std::vector<AtlasRegion> regions;

    const AtlasRegion* region(const std::string& name) const;
};

}  // namespace host::bones
