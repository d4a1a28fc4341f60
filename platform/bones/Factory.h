// The skeletal animation runtime's factory: loaded skeleton data and texture atlases, by name, and
// the builder of armature displays. Main thread only.
//
// The runtime keeps one factory in its own static pointer: null until CreateInstance(), which
// also starts the runtime's clock (a scheduler timer whose target is the factory, advancing every
// display each frame). Loaded data stays until clear().
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/bones/ArmatureDisplay.h"
#include "platform/bones/BonesData.h"

namespace host::bones {

class Factory {
  public:
    // The runtime's factory pointer, null while none exists.
    static Factory* Instance();
    // Creates the factory (and starts the clock) unless one exists; returns it.
    static Factory* CreateInstance();
    // Stops the clock and deletes the factory (tests, process end); displays stay whole.
    static void DestroyInstance();

    // Reads a skeleton data file through the file utilities and keeps it under `name`, or the
    // file's own "name" when `name` is empty. A name already loaded keeps its first data, which
    // is returned. Null with a log line when the file is missing, empty, not JSON or of the wrong
    // shape, or has no name.
    const SkeletonData* loadDragonBonesData(const std::string& file, const std::string& name = "",
                                            float scale = 1.0f);
    // The same for a texture atlas file; its picture is loaded when a display needs it.
    const TextureAtlasData* loadTextureAtlasData(const std::string& file, const std::string& name = "",
                                                 float scale = 1.0f);

    // Builds a display of the named armature from the data called `dataName`, or from the first
    // loaded data that has it when `dataName` is empty. The atlas is `textureAtlasName`, or the
    // one named like the data. The format has no skins, so `skinName` selects nothing. Returns an
    // autoreleased display, or null with a log line when no loaded data has the armature.
    ArmatureDisplay* buildArmatureDisplay(const std::string& armatureName, const std::string& dataName = "",
                                          const std::string& skinName = "",
                                          const std::string& textureAtlasName = "");

    // Forgets all loaded data and atlases; built displays keep what they use. With
    // `releaseImages` the atlas pictures also leave the image loader's cache.
    void clear(bool releaseImages = true);

    const SkeletonData* dragonBonesData(const std::string& name) const;
    const TextureAtlasData* textureAtlasData(const std::string& name) const;
    std::vector<std::string> dataNames() const;  // in order of loading
    std::vector<std::string> atlasNames() const;

  private:
    Factory();
    ~Factory();
    std::vector<std::shared_ptr<SkeletonData>> data_;
    std::vector<std::shared_ptr<TextureAtlasData>> atlases_;
};

}  // namespace host::bones
