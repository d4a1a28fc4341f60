/*
 * Exercises the bones factory from loading skeleton and atlas JSON, through building displays, to
 * playing, disposing and pooling their armatures. Each test runs on a fresh factory over fixture
 * files in a temporary package root, so the relative paths given to the loaders resolve there.
 * Loaded data is found by name, builds look armatures up in it, and stepped frames move the
 * animations on. The factory and the armature pool are process-wide state, which is why the
 * fixture resets both before and after a test.
 */
#include <gtest/gtest.h>

#include "host/core/ReleasePool.h"
#include "host/image/Texture.h"
#include "platform/bones/Factory.h"
#include "platform/core/Ref.h"
#include "platform/files/Files.h"
#include "platform/image/ImageLoader.h"
#include "platform/scene/Node.h"
#include "simulator/core/FrameStepper.h"
#include "simulator/log/LogCapture.h"
#include "support/BonesFixtures.h"

namespace {

using namespace host::bones;

// The fixture files must be written and the package root set before a test loads anything.
// Destroying the old instance before CreateInstance matters because CreateInstance hands back an
// existing factory instead of a new one, with whatever data it already holds.
class FactoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        bones_test::WriteFiles(dir);
        host::Files::Get().setPackageRoot(dir.path());
        Factory::DestroyInstance();
        clearPool();
        factory = Factory::CreateInstance();
    }
    void TearDown() override {
        Factory::DestroyInstance();
        // Drained before the armature pool is cleared, so an armature that comes back to the pool
        // through a late release is cleared too. Displays in held outlive this call: they go with
        // the fixture object, and clearPool in the next SetUp meets anything that leaves behind.
        host::ReleasePool::Drain();
        clearPool();
    }
    // Builds a display and keeps it alive for the test.
    ArmatureDisplay* Build(const std::string& armature, const std::string& data = "") {
        ArmatureDisplay* d = factory->buildArmatureDisplay(armature, data);
        if (d)
            held.emplace_back(d);
        return d;
    }
    testing_support::TempDir dir;
    Factory* factory = nullptr;
    // Keeps a reference to each built display, so a test can step frames, which drain the release
    // pool, and can still query a display after its dispose. Being declared last, it is destroyed
    // before dir.
    std::vector<host::RefPtr<ArmatureDisplay>> held;
};

TEST_F(FactoryTest, OneFactoryInTheRuntimesPointer) {
    EXPECT_EQ(Factory::Instance(), factory);
    EXPECT_EQ(Factory::CreateInstance(), factory);
    Factory::DestroyInstance();
    EXPECT_EQ(Factory::Instance(), nullptr);
    // The fixture's pointer has to be replaced, since the object it named went with
    // DestroyInstance.
    factory = Factory::CreateInstance();
    EXPECT_NE(factory, nullptr);
}

TEST_F(FactoryTest, LoadsByTheFilesNameOrTheOneGiven) {
    const SkeletonData* hero = factory->loadDragonBonesData("anim/hero_ske.json", "", 0.5f);
    ASSERT_NE(hero, nullptr);
    EXPECT_EQ(hero->name, "hero");
    EXPECT_FLOAT_EQ(hero->scale, 0.5f);
    const SkeletonData* other = factory->loadDragonBonesData("anim/hero_ske.json", "other");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->name, "other");
    // A name already loaded keeps its first data.
    EXPECT_EQ(factory->loadDragonBonesData("anim/villain_ske.json", "hero"), hero);
    // With no name given, the file's own name, hero, is the key. That key is taken, so the call
    // returns the same object as the first load.
    EXPECT_EQ(factory->loadDragonBonesData("anim/hero_ske.json"), hero);
    EXPECT_EQ(factory->dataNames(), (std::vector<std::string>{"hero", "other"}));

    const TextureAtlasData* atlas = factory->loadTextureAtlasData("anim/hero_tex.json");
    ASSERT_NE(atlas, nullptr);
    EXPECT_EQ(atlas->imageFile, "anim/hero_tex.png");
    // The atlas was loaded without a name and is still found under hero, the key a build uses to
    // pair it with the skeleton data.
    EXPECT_EQ(factory->textureAtlasData("hero"), atlas);
}

TEST_F(FactoryTest, BadFilesLoadNothingAndSayWhy) {
    dir.write("bad/empty.json", "");
    dir.write("bad/text.json", "skeleton: hero");
    dir.write("bad/shape.json", "{\"name\": \"x\", \"armature\": 4}");
    dir.write("bad/noname.json", "{\"armature\": []}");
    dir.write("bad/atlas.json", "{\"name\": \"x\"}");
    // Created before the first load so that it catches one message for each of the seven failures,
    // in call order. The comparison is exact: an extra or missing message fails the test.
    host::LogCapture log;
    EXPECT_EQ(factory->loadDragonBonesData("bad/missing.json"), nullptr);
    EXPECT_EQ(factory->loadDragonBonesData("bad/empty.json"), nullptr);
    EXPECT_EQ(factory->loadDragonBonesData("bad/text.json"), nullptr);
    EXPECT_EQ(factory->loadDragonBonesData("bad/shape.json"), nullptr);
    EXPECT_EQ(factory->loadDragonBonesData("bad/noname.json"), nullptr);
    EXPECT_EQ(factory->loadTextureAtlasData("bad/atlas.json"), nullptr);
    // A name passed by the caller can stand in for one the file lacks, but not for content that
    // does not parse.
    EXPECT_EQ(factory->loadTextureAtlasData("bad/text.json", "named"), nullptr);
    EXPECT_TRUE(factory->dataNames().empty());
    EXPECT_TRUE(factory->atlasNames().empty());
    EXPECT_EQ(log.texts("engine"),
              (std::vector<std::string>{
                  "bones: cannot load skeleton data bad/missing.json: file missing or empty",
                  "bones: cannot load skeleton data bad/empty.json: file missing or empty",
                  "bones: cannot load skeleton data bad/text.json: not JSON",
                  "bones: cannot load skeleton data bad/shape.json: no \"armature\" array",
                  "bones: cannot load skeleton data bad/noname.json: no name",
                  "bones: cannot load texture atlas bad/atlas.json: no \"imagePath\"",
                  "bones: cannot load texture atlas bad/text.json: not JSON",
              }));
    // A skeleton without a name takes the one given.
    EXPECT_NE(factory->loadDragonBonesData("bad/noname.json", "given"), nullptr);
}

TEST_F(FactoryTest, BuildsDisplaysWithTheirAtlasPicture) {
    factory->loadDragonBonesData("anim/hero_ske.json");
    factory->loadTextureAtlasData("anim/hero_tex.json");
    // No atlas is loaded for villain, which sets up the build below that has data but no picture.
    factory->loadDragonBonesData("anim/villain_ske.json");
    ArmatureDisplay* hero = Build("body");
    ASSERT_NE(hero, nullptr);
    EXPECT_STREQ(hero->typeName(), "ArmatureDisplay");
    EXPECT_EQ(hero->dataName(), "hero");  // the first loaded data that has it
    EXPECT_EQ(hero->armatureName(), "body");
    ASSERT_NE(hero->atlas(), nullptr);
    ASSERT_NE(hero->texture(), nullptr);
    EXPECT_EQ(hero->texture()->width(), 4);
    EXPECT_EQ(hero->texture()->height(), 2);

    // Capturing starts after the hero build, so the expected list covers just the three builds
    // that follow.
    host::LogCapture log;
    ArmatureDisplay* villain = Build("body", "villain");
    ASSERT_NE(villain, nullptr);
    EXPECT_EQ(villain->dataName(), "villain");
    // A missing atlas is logged but does not fail the build: the display exists with a null atlas.
    EXPECT_EQ(villain->atlas(), nullptr);
    EXPECT_EQ(Build("legs"), nullptr);
    // The hero data does have a cape. Naming a data set limits the search to it, with no fallback
    // to the others, and the message names that set.
    EXPECT_EQ(Build("cape", "villain"), nullptr);
    EXPECT_EQ(log.texts("engine"),
              (std::vector<std::string>{"bones: no texture atlas villain for armature body",
                                        "bones: no armature legs in the loaded data",
                                        "bones: no armature cape in data villain"}));
}

TEST_F(FactoryTest, TheClockAdvancesEveryDisplay) {
    factory->loadDragonBonesData("anim/hero_ske.json");
    ArmatureDisplay* a = Build("body");
    ArmatureDisplay* b = Build("cape");
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->getAnimation()->play("jump", -1));  // 0.5 s, twice
    ASSERT_TRUE(b->getAnimation()->play("wave", 0));   // 0.5 s, for ever
    // Jump is now 0.25 s into its second pass, so one pass is complete and it still plays.
    host::AdvanceSeconds(0.75);
    EXPECT_EQ(a->getAnimation()->completedPasses(), 1);
    EXPECT_TRUE(a->getAnimation()->isPlaying());
    // 1.25 s in total: jump ended at 1.0 s, while wave has done 1.25 / 0.5 = 2.5 passes, counted
    // as 2.
    host::AdvanceSeconds(0.5);
    EXPECT_FALSE(a->getAnimation()->isPlaying());
    EXPECT_TRUE(a->getAnimation()->isCompleted());
    EXPECT_TRUE(b->getAnimation()->isPlaying());
    EXPECT_EQ(b->getAnimation()->completedPasses(), 2);
    b->getAnimation()->stop("wave");
    double at = b->getAnimation()->currentTime();
    host::AdvanceSeconds(1);
    EXPECT_DOUBLE_EQ(b->getAnimation()->currentTime(), at);

    // Without a factory the clock stands still.
    ASSERT_TRUE(b->getAnimation()->play("wave", 0));
    // The display outlives the factory because held refers to it. Its time stays at the 0 that
    // play set, since the factory is what moves it on.
    Factory::DestroyInstance();
    host::AdvanceSeconds(0.3);
    EXPECT_DOUBLE_EQ(b->getAnimation()->currentTime(), 0);
}

TEST_F(FactoryTest, DisposeAndClearKeepEverythingWhole) {
    factory->loadDragonBonesData("anim/hero_ske.json");
    factory->loadTextureAtlasData("anim/hero_tex.json");
    host::RefPtr<host::Node> parent(host::Node::create());
    ArmatureDisplay* d = Build("body");
    ArmatureDisplay* kept = Build("body");
    parent->addChild(d);
    ASSERT_TRUE(kept->getAnimation()->play("idle"));

    factory->clear(true);  // built displays keep their data and picture
    EXPECT_TRUE(factory->dataNames().empty());
    EXPECT_EQ(kept->dataName(), "hero");
    ASSERT_NE(kept->texture(), nullptr);
    host::AdvanceSeconds(0.5);
    // Time advances in whole frames, so it may overshoot by up to one frame, about 0.017 s, which
    // the tolerance covers.
    EXPECT_NEAR(kept->getAnimation()->currentTime(), 0.5, 0.02);

    // Disposing detaches the display from its parent and gives its armature to the pool. The
    // display object itself stays valid through held, so the queries below are allowed and return
    // empty values.
    d->dispose(true);
    EXPECT_TRUE(d->isDisposed());
    EXPECT_EQ(d->getAnimation(), nullptr);
    EXPECT_EQ(d->parent(), nullptr);
    EXPECT_EQ(d->texture(), nullptr);
    EXPECT_EQ(d->armatureName(), "");
    d->dispose(true);  // twice is harmless
    // One, not two: the second dispose added nothing, and the armature of kept is still in use.
    EXPECT_EQ(pooledObjects(kArmatureClass), 1u);
    clearPool(7);  // a class the runtime does not pool
    EXPECT_EQ(pooledObjects(), 1u);

    // The next build takes the pooled armature.
    factory->loadDragonBonesData("anim/villain_ske.json");
    ArmatureDisplay* next = Build("body");
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(pooledObjects(), 0u);
    EXPECT_EQ(next->getAnimation()->lastAnimationName(), "");
    // The clear above removed the hero data, so the body found now is villain's.
    EXPECT_EQ(next->dataName(), "villain");
    // The armature goes to the pool with false as well as with true.
    kept->dispose(false);
    EXPECT_EQ(pooledObjects(), 1u);
    clearPool();
    EXPECT_EQ(pooledObjects(), 0u);
}

}  // namespace
