// The animation player of one armature: which animation plays, how far it is, how many passes are
// left. It moves only when the runtime's clock advances it. Main thread only; owned by its
// armature.
#pragma once

#include <string>

#include "platform/bones/BonesData.h"

namespace host::bones {

class Animation {
  public:
    explicit Animation(const ArmatureData* armature = nullptr) : armature_(armature) {}

    // Starts the named animation from its beginning (an empty name: the armature's first).
    // playTimes: negative = the animation's own "playTimes", 0 = loop for ever, n = n passes.
    // An unknown name changes nothing, logs and returns false.
    bool play(const std::string& name, int playTimes = -1);
    // Stops the named animation where it is, if it is the one playing (an empty name: whatever
    // plays). Other names change nothing.
    void stop(const std::string& name);

    bool isPlaying() const { return playing_; }
    // The last play ran all its passes.
    bool isCompleted() const { return completed_; }
    const std::string& lastAnimationName() const { return name_; }
    double currentTime() const { return time_; }  // seconds into the current pass
    int completedPasses() const { return passes_; }
    int playTimes() const { return playTimes_; }  // of the last play, 0 = for ever

    // The runtime's clock.
    void advanceTime(double seconds);

  private:
    const ArmatureData* armature_;
    const AnimationData* current_ = nullptr;
    std::string name_;
    double time_ = 0;
    int playTimes_ = 0;
    int passes_ = 0;
    bool playing_ = false;
    bool completed_ = false;
};

}  // namespace host::bones
