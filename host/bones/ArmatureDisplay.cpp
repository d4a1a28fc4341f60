/*
 * Ties each display to a runtime Armature and recycles those armatures through a pool. A display
 * takes over the Armature given to its constructor and hands it back in dispose(), after which its
 * getters answer null or an empty name. The list of live displays and the pool are shared by the
 * whole process and have no lock, so calls must not overlap between threads.
 */
#include "platform/bones/ArmatureDisplay.h"

#include <algorithm>
#include <vector>

#include "host/bones/Armature.h"

namespace host::bones {

namespace {

// Both live to process end (never destroyed), so a display released late still finds them.
std::vector<ArmatureDisplay*>& Live() {
    static auto* v = new std::vector<ArmatureDisplay*>;
    return *v;
}

std::vector<Armature*>& Pool() {
    static auto* v = new std::vector<Armature*>;
    return *v;
}

// The name getters return references, so the empty answer needs an object that outlives the call.
const std::string kNone;

}  // namespace

Armature* TakeArmature() {
    auto& pool = Pool();
    if (pool.empty())
        return new Armature;
    Armature* a = pool.back();
    pool.pop_back();
    return a;
}

// Assigning a fresh Armature drops the shared data, atlas and texture references now, so an idle
// pooled object keeps none of them alive.
void ReturnArmature(Armature* a) {
    *a = Armature();
    Pool().push_back(a);
}

ArmatureDisplay::ArmatureDisplay(Armature* armature) : armature_(armature) {
    Live().push_back(this);
}

ArmatureDisplay::~ArmatureDisplay() {
    dispose(false);
    auto& v = Live();
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

Animation* ArmatureDisplay::getAnimation() {
    return armature_ ? &armature_->animation : nullptr;
}

// armature_ is cleared before the hand-over, so a second call, such as the destructor's after an
// explicit dispose, cannot put the same Armature into the pool twice. A pointer got earlier from
// getAnimation() then refers to a pooled object and must not be used.
void ArmatureDisplay::dispose(bool removeFromParent) {
    if (!armature_)
        return;
    Armature* a = armature_;
    armature_ = nullptr;
    ReturnArmature(a);
    // Kept last: if the parent held the last reference, this display is gone afterwards.
    if (removeFromParent && parent())
        this->removeFromParent(true);
}

const std::string& ArmatureDisplay::armatureName() const {
    return armature_ && armature_->armature ? armature_->armature->name : kNone;
}

const std::string& ArmatureDisplay::dataName() const {
    return armature_ && armature_->data ? armature_->data->name : kNone;
}

const TextureAtlasData* ArmatureDisplay::atlas() const {
    return armature_ ? armature_->atlas.get() : nullptr;
}

Texture* ArmatureDisplay::texture() const {
    return armature_ ? armature_->texture.get() : nullptr;
}

void ArmatureDisplay::AdvanceAll(double seconds) {
    // Advancing runs no callbacks, so the list cannot change under the loop.
    for (ArmatureDisplay* d : Live())
        if (d->armature_)
            d->armature_->animation.advanceTime(seconds);
}

size_t ArmatureDisplay::LiveCount() {
    return Live().size();
}

// Frees idle armatures only. Those still held by displays reach the pool later, when they are
// disposed.
void clearPool(unsigned classType) {
    if (classType != kAllClasses && classType != kArmatureClass)
        return;
    for (Armature* a : Pool())
        delete a;
    Pool().clear();
}

size_t pooledObjects(unsigned classType) {
    return classType == kAllClasses || classType == kArmatureClass ? Pool().size() : 0;
}

}  // namespace host::bones
