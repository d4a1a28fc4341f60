/*
 * Plays one animation of an armature by counting time. play() picks the data and resets the
 * counters, advanceTime() turns elapsed seconds into whole passes plus a remainder, and stop()
 * lowers the playing flag. The chosen AnimationData is borrowed from the armature's data, which
 * must therefore outlive the playback.
 */
#include "platform/bones/Animation.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/log/LogSink.h"

namespace host::bones {

bool Animation::play(const std::string& name, int playTimes) {
    if (!armature_)
        return false;
    const AnimationData* a = nullptr;
    if (name.empty()) {
        if (!armature_->animations.empty())
            a = &armature_->animations.front();
    } else {
        a = armature_->animation(name);
    }
    if (!a) {
        EngineLog("bones: armature %s has no animation %s", armature_->name.c_str(),
                  name.empty() ? "at all" : name.c_str());
        return false;
    }
    current_ = a;
    name_ = a->name;
    // A negative count takes the one from the data. A count of 0 loops without end, since
    // advanceTime() finishes only for counts above 0.
    playTimes_ = playTimes < 0 ? a->playTimes : playTimes;
    time_ = 0;
    passes_ = 0;
    playing_ = true;
    completed_ = false;
    return true;
}

void Animation::stop(const std::string& name) {
    if (playing_ && (name.empty() || name == name_))
        playing_ = false;
}

void Animation::advanceTime(double seconds) {
    if (!playing_ || !current_ || seconds <= 0)
        return;
    double length = armature_->seconds(*current_);
    if (length <= 0) {
        // A pass of no length ends at once; looping it stays at its only pose.
        if (playTimes_ > 0) {
            passes_ = playTimes_;
            playing_ = false;
            completed_ = true;
        }
        return;
    }
    time_ += seconds;
    if (time_ < length)
        return;
    // Whole passes at once: an animation far shorter than a frame must not loop here for long.
    double done = std::floor(time_ / length);
    // With a length of 0.5 and time_ at 1.2, done is 2. If playTimes_ is 2 the animation ends,
    // held at 0.5; if it is 0, passes_ grows by 2 and time_ becomes 0.2.
    if (playTimes_ > 0 && passes_ + done >= playTimes_) {
        passes_ = playTimes_;
        time_ = length;
        playing_ = false;
        completed_ = true;
        return;
    }
    // An endless loop can count past the range of int, and casting such a double is undefined, so
    // the sum is capped first.
    passes_ = static_cast<int>(std::min<double>(std::numeric_limits<int>::max(), passes_ + done));
    time_ = std::fmod(time_, length);
}

}  // namespace host::bones
