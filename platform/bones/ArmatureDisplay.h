// The scene node that shows one armature, and the runtime's object pools. Main thread only.
//
// A display is built by the factory (autoreleased, like every new node) and lives as a node: the
// scene graph and Lua values hold it. Its armature (animation, data and atlas texture) is a pooled
// runtime object: dispose() hands it back to the pool and the next build takes it from there.
#pragma once

#include <memory>
#include <string>

#include "platform/bones/Animation.h"
#include "platform/bones/BonesData.h"
#include "platform/scene/Node.h"

namespace host {
class Texture;
}

namespace host::bones {

struct Armature;

class ArmatureDisplay : public Node {
  public:
    static constexpr const char* kTypeName = "ArmatureDisplay";
    const char* typeName() const override { return kTypeName; }

    // The armature's animation player; null once the display is disposed.
    Animation* getAnimation();
    // Releases the armature (animation, data, texture) into the pool; with `removeFromParent` the
    // display also leaves its parent. A second call does nothing.
    void dispose(bool removeFromParent = true);
    bool isDisposed() const { return armature_ == nullptr; }

    // Empty, respectively null, once disposed.
    const std::string& armatureName() const;
    const std::string& dataName() const;
    const TextureAtlasData* atlas() const;  // null when the armature has no atlas
    Texture* texture() const;               // the atlas picture, null when it could not be loaded

    // The runtime's clock: advances the animation of every display that is not disposed.
    static void AdvanceAll(double seconds);
    static size_t LiveCount();

  protected:
    ~ArmatureDisplay() override;

  private:
    friend class Factory;
    explicit ArmatureDisplay(Armature* armature);
    Armature* armature_;
};

// Object pools: class type 0 means every class; kArmatureClass the armatures of disposed displays.
constexpr unsigned kAllClasses = 0;
constexpr unsigned kArmatureClass = 1;
void clearPool(unsigned classType = kAllClasses);
size_t pooledObjects(unsigned classType = kAllClasses);

}  // namespace host::bones
