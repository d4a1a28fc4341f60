#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "host/bones/BonesParse.h"
#include "platform/bones/Animation.h"
#include "platform/bones/BonesData.h"
#include "simulator/log/LogCapture.h"

namespace {

using namespace host::bones;

// The sample leaves fields out on purpose: "body" has no frame rate and takes the 30 of the file,
// "pose" has no play count, and "empty" has no animation list at all. "cape" sets its own rate of
// 10.
const char* const kSkeleton = R"({
  "name": "hero", "frameRate": 30, "version": "5.5",
  "armature": [
    {"name": "body", "animation": [
      {"name": "idle", "duration": 60, "playTimes": 0},
      {"name": "jump", "duration": 15, "playTimes": 2},
      {"name": "pose", "duration": 0}
    ]},
    {"name": "cape", "frameRate": 10, "animation": [{"name": "wave", "duration": 5}]},
    {"name": "empty"}
  ]
})";

const char* const kAtlas = R"({
  "name": "hero", "imagePath": "hero_tex.png", "width": 256, "height": 128,
  "SubTexture": [
    {"name": "head", "x": 0, "y": 0, "width": 64, "height": 64},
    {"name": "arm", "x": 64, "y": 0, "width": 32, "height": 96}
  ]
})";

TEST(BonesData, ReadsSkeletonData) {
    SkeletonData d;
    std::string why;
    ASSERT_TRUE(ParseSkeletonData(kSkeleton, &d, &why)) << why;
    EXPECT_EQ(d.name, "hero");
    EXPECT_EQ(d.version, "5.5");
    EXPECT_EQ(d.frameRate, 30);
    // The armature without animations still counts as one, so it is found by name and has an empty
    // list.
    ASSERT_EQ(d.armatures.size(), 3u);
    const ArmatureData* body = d.armature("body");
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->frameRate, 30);  // the file's own
    ASSERT_EQ(body->animations.size(), 3u);
    EXPECT_EQ(body->animation("idle")->playTimes, 0);
    EXPECT_EQ(body->animation("jump")->playTimes, 2);
    EXPECT_EQ(body->animation("pose")->playTimes, 1);  // the format's default
    // Durations are in frames and are divided by the rate of the armature: 60 / 30 = 2 s here, and
    // 5 / 10 = 0.5 s for "wave". Using the rate of the file for "cape" would give about 0.17 s.
    EXPECT_DOUBLE_EQ(body->seconds(*body->animation("idle")), 2.0);
    EXPECT_DOUBLE_EQ(d.armature("cape")->seconds(*d.armature("cape")->animation("wave")), 0.5);
    EXPECT_TRUE(d.armature("empty")->animations.empty());
    // An unknown name gives a null pointer, so callers have to check before using the result.
    EXPECT_EQ(d.armature("legs"), nullptr);
}

TEST(BonesData, ReadsTextureAtlas) {
    TextureAtlasData a;
    std::string why;
    ASSERT_TRUE(ParseTextureAtlasData(kAtlas, &a, &why)) << why;
    EXPECT_EQ(a.name, "hero");
    EXPECT_EQ(a.imagePath, "hero_tex.png");
    EXPECT_EQ(a.width, 256);
    EXPECT_EQ(a.height, 128);
    ASSERT_EQ(a.regions.size(), 2u);
    const AtlasRegion* arm = a.region("arm");
    ASSERT_NE(arm, nullptr);
    EXPECT_EQ(arm->x, 64);
    EXPECT_EQ(arm->height, 96);
}

// Each input has one fault, and the exact text is compared, because the message is what leads to
// the broken spot in a file. Where the armature or animation has a name, the message includes it.
TEST(BonesData, RejectsFilesOfTheWrongShape) {
    struct Case {
        std::string json, why;
    } skeletons[] = {
        {"", "not JSON"},
        {"{\"name\": \"x\", ", "not JSON"},
        {"[1, 2]", "not a JSON object"},
        {"{\"name\": \"x\"}", "no \"armature\" array"},
        {"{\"armature\": {}}", "no \"armature\" array"},
        {"{\"name\": 3, \"armature\": []}", "\"name\" is not a text"},
        {"{\"frameRate\": 0, \"armature\": []}", "bad \"frameRate\""},
        {"{\"frameRate\": \"fast\", \"armature\": []}", "bad \"frameRate\""},
        {"{\"armature\": [7]}", "an armature is not an object"},
        {"{\"armature\": [{\"animation\": []}]}", "an armature has no \"name\""},
        {"{\"armature\": [{\"name\": \"\"}]}", "an armature has no \"name\""},
        {"{\"armature\": [{\"name\": \"a\", \"frameRate\": -1}]}", "armature a has a bad \"frameRate\""},
        {"{\"armature\": [{\"name\": \"a\", \"animation\": 1}]}",
         "armature a has an \"animation\" that is not an array"},
        {"{\"armature\": [{\"name\": \"a\", \"animation\": [{\"duration\": 3}]}]}",
         "an animation has no \"name\""},
        {"{\"armature\": [{\"name\": \"a\", \"animation\": [{\"name\": \"w\", \"duration\": -3}]}]}",
         "animation w has a bad \"duration\""},
        {"{\"armature\": [{\"name\": \"a\", \"animation\": [{\"name\": \"w\", \"playTimes\": 1.5}]}]}",
         "animation w has a bad \"playTimes\""},
        {"{\"armature\": [{\"name\": \"a\", \"animation\": [{\"name\": \"w\", \"playTimes\": -1}]}]}",
         "animation w has a bad \"playTimes\""},
    };
    for (const auto& c : skeletons) {
        // A fresh object for each case, so nothing read from an earlier input can carry over.
        SkeletonData d;
        std::string why;
        EXPECT_FALSE(ParseSkeletonData(c.json, &d, &why)) << c.json;
        EXPECT_EQ(why, c.why) << c.json;
    }
    // Width and height may be absent: the SubTexture cases have neither and still get as far as
    // their own fault. If present, they must be numbers.
    Case atlases[] = {
        {"null", "not a JSON object"},
        {"{\"name\": \"a\"}", "no \"imagePath\""},
        {"{\"imagePath\": 5}", "no \"imagePath\""},
        {"{\"imagePath\": \"a.png\", \"width\": \"wide\"}", "bad \"width\" or \"height\""},
        {"{\"imagePath\": \"a.png\", \"SubTexture\": {}}", "\"SubTexture\" is not an array"},
        {"{\"imagePath\": \"a.png\", \"SubTexture\": [{\"x\": 1}]}", "a SubTexture has no \"name\""},
        {"{\"imagePath\": \"a.png\", \"SubTexture\": [{\"name\": \"h\", \"width\": -4}]}",
         "SubTexture h has a bad position or size"},
    };
    for (const auto& c : atlases) {
        TextureAtlasData a;
        std::string why;
        EXPECT_FALSE(ParseTextureAtlasData(c.json, &a, &why)) << c.json;
        EXPECT_EQ(why, c.why) << c.json;
    }
}

class AnimationTest : public ::testing::Test {
  protected:
    // A null reason pointer is accepted by the parser. The fatal assertion keeps the test body
    // from running on data that was not parsed.
    void SetUp() override { ASSERT_TRUE(ParseSkeletonData(kSkeleton, &data, nullptr)); }
    void Advance(Animation& a, double seconds) {
        // Steps of 1/60 s imitate frames. Adding them up leaves a small rounding error, and the
        // 1e-9 keeps that from causing one step too many: 0.5 s should be 30 steps, not 31.
        for (double t = 0; t < seconds - 1e-9; t += 1.0 / 60)
            a.advanceTime(1.0 / 60);
    }
    // Animations are created from pointers into this object. As a member of the fixture it
    // outlives the local animations of each test.
    SkeletonData data;
};

TEST_F(AnimationTest, PlaysForItsOwnPlayTimesByDefault) {
    Animation a(data.armature("body"));
    ASSERT_TRUE(a.play("jump"));  // 0.5 s, twice
    EXPECT_EQ(a.playTimes(), 2);
    // 0.75 s is one pass of 0.5 s plus 0.25 s of the second. After 1.05 s both passes are over,
    // and the time rests at the end of the animation, 0.5 s, without wrapping to 0.
    Advance(a, 0.75);
    EXPECT_TRUE(a.isPlaying());
    EXPECT_EQ(a.completedPasses(), 1);
    EXPECT_NEAR(a.currentTime(), 0.25, 1e-6);
    Advance(a, 0.3);
    EXPECT_FALSE(a.isPlaying());
    EXPECT_TRUE(a.isCompleted());
    EXPECT_EQ(a.completedPasses(), 2);
    EXPECT_DOUBLE_EQ(a.currentTime(), 0.5);
}

// A count of -1 takes the animation's own, 0 loops, and a positive number overrides what the file
// says. Passes follow from the lengths: 7 s of "idle" at 2 s each is 3 full passes, and 10.1 s of
// "jump" at 0.5 s each is 20. "pose" has no length, so a loop of it never completes a pass and the
// count stays at 0.
TEST_F(AnimationTest, PlayCountsAndLoops) {
    struct Case {
        const char* name;
        int playTimes;
        double after;
        bool playing;
        int passes;
    } cases[] = {
        {"idle", -1, 7.0, true, 3},   // its own 0: loops
        {"jump", 0, 10.1, true, 20},  // looped by the caller
        {"jump", 1, 0.6, false, 1},  {"idle", 3, 6.1, false, 3},
        {"pose", -1, 0.1, false, 1},  // no length: over at once
        {"pose", 0, 1.0, true, 0},    // looping a pose stays on it
        {"", -1, 1.0, true, 0},       // an empty name plays the first animation (idle)
    };
    for (const auto& c : cases) {
        Animation a(data.armature("body"));
        ASSERT_TRUE(a.play(c.name, c.playTimes));
        // The times lie away from the exact end of a pass, so small rounding errors in the summed
        // steps cannot change the expected count.
        Advance(a, c.after);
        EXPECT_EQ(a.isPlaying(), c.playing) << c.name << " " << c.playTimes;
        EXPECT_EQ(a.completedPasses(), c.passes) << c.name << " " << c.playTimes;
    }
}

TEST_F(AnimationTest, StopAndUnknownNames) {
    host::LogCapture log;
    Animation a(data.armature("body"));
    ASSERT_TRUE(a.play("idle"));
    Advance(a, 0.5);
    // Stopping by name acts on the animation that is playing and on no other, so a caller cannot
    // cut off one that has since been replaced.
    a.stop("jump");  // not the one playing
    EXPECT_TRUE(a.isPlaying());
    // A failed play changes nothing: the earlier animation goes on and remains the last one named.
    EXPECT_FALSE(a.play("fly"));
    EXPECT_EQ(a.lastAnimationName(), "idle");
    EXPECT_TRUE(a.isPlaying());
    a.stop("idle");
    EXPECT_FALSE(a.isPlaying());
    double at = a.currentTime();
    Advance(a, 1);
    EXPECT_DOUBLE_EQ(a.currentTime(), at);
    // Stopped and completed are different states: the time freezes where it was, but the play
    // count was not used up.
    EXPECT_FALSE(a.isCompleted());
    ASSERT_TRUE(a.play("idle"));
    // An empty name stops whatever is playing.
    a.stop("");
    EXPECT_FALSE(a.isPlaying());

    Animation none(data.armature("empty"));
    EXPECT_FALSE(none.play(""));
    // An Animation without an armature refuses to play and logs nothing, which is why just two
    // lines are expected below.
    Animation detached;
    EXPECT_FALSE(detached.play("idle"));
    EXPECT_EQ(log.texts("engine"),
              (std::vector<std::string>{"bones: armature body has no animation fly",
                                        "bones: armature empty has no animation at all"}));
}

}  // namespace

namespace {

// The length is 1e-12 frames at 60 per second, about 1.7e-14 s. An hour then holds some 2e17
// passes, so the count has to be calculated and not stepped through one pass at a time, or the
// call would practically never return.
TEST(Animation, AFarTooShortLoopDoesNotStallTheClock) {
    SkeletonData d;
    ASSERT_TRUE(ParseSkeletonData(R"({"name": "x", "armature": [{"name": "a", "frameRate": 60,
        "animation": [{"name": "blink", "duration": 1e-12, "playTimes": 0},
                      {"name": "once", "duration": 1e-12, "playTimes": 3}]}]})",
                                  &d, nullptr));
    Animation a(d.armature("a"));
    ASSERT_TRUE(a.play("blink"));
    a.advanceTime(3600);
    EXPECT_TRUE(a.isPlaying());
    // That number does not fit an int, so the count stops at the largest value and does not
    // overflow.
    EXPECT_EQ(a.completedPasses(), std::numeric_limits<int>::max());
    ASSERT_TRUE(a.play("once"));
    // One second would also hold far more than three passes, but a limited play must end at
    // exactly its own count.
    a.advanceTime(1);
    EXPECT_TRUE(a.isCompleted());
    EXPECT_EQ(a.completedPasses(), 3);
}

}  // namespace
