/*
 * Exercises the scene graph, actions, timers, touch dispatch, view scaling, labels and sprites
 * through their public calls. Probe nodes and probe scenes append to one shared event list, and
 * the tests step frames by hand and then compare that list, a counter or a log with the expected
 * order. Stepping matters because a scene change is only requested by the call and happens in the
 * following frame, which also drops the references held by the release pool. The scene manager,
 * event dispatcher and view are process-wide, so the fixtures reset the engine around their tests,
 * while the plain tests near the end set up what they need themselves.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/core/ReleasePool.h"
#include "host/image/Texture.h"
#include "platform/core/FrameLoop.h"
#include "platform/core/Ref.h"
#include "platform/files/Files.h"
#include "platform/image/ImageLoader.h"
#include "platform/scene/Action.h"
#include "platform/scene/GlView.h"
#include "platform/scene/Label.h"
#include "platform/scene/Node.h"
#include "platform/scene/SceneManager.h"
#include "platform/scene/Sprite.h"
#include "platform/scene/Touch.h"
#include "simulator/core/FrameStepper.h"
#include "simulator/log/LogCapture.h"
#include "support/Frames.h"
#include "support/TestSupport.h"
#include "support/hooks/TestHooks.h"

#include <stb/stb_image_write.h>

namespace {

using host::FrameLoop;
using host::Node;
using host::RefPtr;
using host::Scene;
using host::SceneManager;

// Shared by all probes, whose destructors write here too, so one left alive by an earlier test
// could still add a line later.
std::vector<std::string> g_events;

// Records enter, exit and destruction under its name.
class Probe : public Node {
  public:
    // The new object's first reference is handed to the release pool. A caller that neither
    // retains the probe nor adds it to a parent loses it when the pool is drained, at the latest
    // by the next stepped frame.
    static Probe* create(const std::string& name) {
        auto* p = new Probe;
        p->setName(name);
        p->autorelease();
        return p;
    }
    // The base call comes first because it passes the event on to the children. Their lines
    // therefore precede this node's own: "enter a1", "enter a2", "enter a".
    void onEnter() override {
        Node::onEnter();
        g_events.push_back("enter " + name());
    }
    void onExit() override {
        Node::onExit();
        g_events.push_back("exit " + name());
    }

  protected:
    // Protected, so a probe can't be deleted directly or put on the stack; it goes when its last
    // reference is released. This line is written before the base destructor lets go of the
    // children, so a parent's "gone" precedes those of children that die with it.
    ~Probe() override { g_events.push_back("gone " + name()); }
};

// The same recorder for scenes, needed as its own class because the scene manager takes a Scene.
class ProbeScene : public Scene {
  public:
    static ProbeScene* create(const std::string& name) {
        auto* s = new ProbeScene;
        s->setName(name);
        s->autorelease();
        return s;
    }
    void onEnter() override {
        Scene::onEnter();
        g_events.push_back("enter " + name());
    }
    void onExit() override {
        Scene::onExit();
        g_events.push_back("exit " + name());
    }

  protected:
    ~ProbeScene() override { g_events.push_back("gone " + name()); }
};

class SceneTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing_support::ResetEngine();
        // Cleared after the reset, not before, so that lines written by probes the reset destroys
        // don't count in this test.
        g_events.clear();
    }
    void TearDown() override { testing_support::ResetEngine(); }

    // A running scene to put nodes in.
    Scene* runScene() {
        Scene* s = Scene::create();
        SceneManager::Get().runWithScene(s);
        // Without this step the scene would be on the stack but not running, and nodes added to it
        // wouldn't enter. The returned pointer is borrowed: the scene manager keeps the scene
        // alive.
        host::StepFrames(1);
        return s;
    }
};

TEST_F(SceneTest, SceneChangesTakeEffectAtTheNextFrame) {
    auto& sm = SceneManager::Get();
    // Launch: an empty scene is run, then the start scene, before any frame.
    sm.runWithScene(ProbeScene::create("empty"));
    sm.runWithScene(ProbeScene::create("start"));
    // The stack changes at once, but nothing runs until a frame applies the change.
    EXPECT_EQ(sm.runningScene(), nullptr);
    EXPECT_EQ(sm.stackSize(), 2u);
    host::StepFrames(1);
    EXPECT_EQ(sm.runningScene()->name(), "start");
    // "empty" was covered before a frame came, so it never entered and later leaves no "exit" line
    // either.
    EXPECT_EQ(g_events, (std::vector<std::string>{"enter start"}));

    // Restart: pop to the root, then (a scene is running) pop again and replace.
    // The scenes popped or replaced are released with everything they hold.
    struct {
        // In the first round the stack is "empty", "start". Popping to the root leaves "empty",
        // which the replacement then drops: it only reports "gone", while "start" keeps running
        // until the frame and exits there. In the second round the stack holds just "start2",
        // already the root, so only the replacement has an effect.
        const char* next;
        std::vector<std::string> events;
    } restarts[] = {
        {"start2", {"gone empty", "exit start", "gone start", "enter start2"}},
        {"start3", {"exit start2", "gone start2", "enter start3"}},
    };
    for (const auto& r : restarts) {
        g_events.clear();
        sm.popToRootScene();
        sm.popToRootScene();
        sm.replaceScene(ProbeScene::create(r.next));
        // Stack size and contents are checked before the step and the running scene after it,
        // which pins down which part is immediate and which is deferred.
        EXPECT_EQ(sm.stackSize(), 1u);
        EXPECT_EQ(sm.stackAt(0)->name(), r.next);
        EXPECT_NE(sm.runningScene()->name(), r.next);  // not before the next frame
        host::StepFrames(1);
        EXPECT_EQ(sm.runningScene()->name(), r.next);
        EXPECT_EQ(sm.stackSize(), 1u);
        EXPECT_EQ(g_events, r.events) << r.next;
    }
}

TEST_F(SceneTest, ASceneCoveredByAPushKeepsItsTimersAReplacedOneLosesThem) {
    auto& sm = SceneManager::Get();
    Scene* below = runScene();
    int runs = 0;
    // Interval 0 means once per frame, so the counter equals the number of frames in which this
    // scene's timers ran.
    below->schedule([&](float) { ++runs; }, 0, "tick");
    host::StepFrames(1);
    // With a scene already running, this pushes the new one on top and keeps the old one on the
    // stack.
    sm.runWithScene(Scene::create());
    host::StepFrames(2);
    // Still 1 after two more frames: the push takes effect before timers run, so the covered scene
    // misses even the frame of the change. The pop below works the same way round, and its single
    // frame brings the count to 2.
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(below->isRunning());
    EXPECT_TRUE(below->isScheduled("tick"));
    // Replacing exchanges only the top scene. The covered one stays beneath it, hence a stack size
    // of 2.
    sm.replaceScene(Scene::create());
    host::StepFrames(1);
    EXPECT_EQ(sm.stackSize(), 2u);
    sm.popToRootScene();
    host::StepFrames(1);
    EXPECT_EQ(sm.runningScene(), below);
    EXPECT_EQ(runs, 2);
}

TEST_F(SceneTest, EnterAndExitReachTheWholeSubtreeAndParentsKeepChildrenAlive) {
    Scene* scene = runScene();
    // The node has no parent yet, so this reference carries it through the frame step that drains
    // the pool.
    RefPtr<Node> hold(Probe::create("a"));
    Node* a = hold.get();
    a->addChild(Probe::create("a1"));
    a->addChild(Probe::create("a2"));
    host::StepFrames(1);  // children are kept by their parent, not by the pool
    EXPECT_TRUE(g_events.empty());
    EXPECT_EQ(a->children()[0]->referenceCount(), 1u);
    scene->addChild(a);
    // Let go only after the scene has taken its own reference. From here the scene is the sole
    // owner, which is why removing the node below also destroys it.
    hold.reset();
    EXPECT_EQ(g_events, (std::vector<std::string>{"enter a1", "enter a2", "enter a"}));
    EXPECT_TRUE(a->children()[0]->isRunning());
    EXPECT_EQ(a->scene(), scene);

    g_events.clear();
    a->children()[1]->removeFromParent();
    // Destruction follows at once, without a frame, because the parent held the last reference.
    EXPECT_EQ(g_events, (std::vector<std::string>{"exit a2", "gone a2"}));
    g_events.clear();
    scene->removeAllChildren();
    // Exits run from child to parent, destruction from parent to child.
    EXPECT_EQ(g_events, (std::vector<std::string>{"exit a1", "exit a", "gone a", "gone a1"}));
}

TEST_F(SceneTest, ChildrenAreOrderedByZAndStableWithinOneZ) {
    RefPtr<Node> parent(Node::create());
    struct {
        const char* name;
        int z;
    } adds[] = {{"b", 1}, {"a", 0}, {"c", 1}, {"under", -1}, {"d", 0}};
    // Added as b1, a0, c1, under-1, d0. Sorting by z puts "under" first, then a and d, then b and
    // c, each pair in the order it was added.
    for (auto& add : adds) {
        Node* n = Node::create();
        n->setName(add.name);
        parent->addChild(n, add.z);
    }
    std::string order;
    for (Node* n : parent->children())
        order += n->name() + " ";
    EXPECT_EQ(order, "under a d b c ");
}

TEST_F(SceneTest, SequenceRunsInTurnCarryingLeftoverTime) {
    Scene* scene = runScene();
    Node* n = Node::create();
    scene->addChild(n);
    std::vector<unsigned long long> at;
    auto start = FrameLoop::Get().frameCount();
    auto mark = [&] { at.push_back(FrameLoop::Get().frameCount() - start); };
    // 0.1 + 0.1 s at 0.15 s frames: the second delay ends in frame 2 with the first one's leftover.
    n->runAction(host::Sequence::create({host::Delay::create(0.1f), host::Call::create(mark),
                                         host::Delay::create(0.1f), host::Call::create(mark),
                                         host::Delay::create(0.3f), host::Call::create(mark)}));
    // A sequence counts as one action however many steps it has.
    EXPECT_EQ(host::ActionRunner::Get().countFor(n), 1u);
    host::StepFrames(6, 0.15f);
    // The frame count read inside a frame excludes that frame. Total time is 0.15, 0.30, 0.45,
    // 0.60 s after the frames; the delays end at 0.1, 0.2 and 0.5 s, so the marks fall in the
    // first, second and fourth frame: 0, 1, 3.
    EXPECT_EQ(at, (std::vector<unsigned long long>{0, 1, 3}));
    EXPECT_EQ(host::ActionRunner::Get().countFor(n), 0u);
}

TEST_F(SceneTest, ActionsWaitWhileTheNodeIsNotRunningAndEndWithCleanup) {
    Scene* scene = runScene();
    RefPtr<Node> n(Node::create());
    int calls = 0;
    n->runAction(host::Sequence::create({host::Delay::create(0.5f), host::Call::create([&] { ++calls; })}));
    host::AdvanceSeconds(1.0);
    // A whole second passes without using up any of the delay. Once the node is in the running
    // scene, the full 0.5 s has to elapse.
    EXPECT_EQ(calls, 0);
    scene->addChild(n.get());
    host::AdvanceSeconds(0.5);
    EXPECT_EQ(calls, 1);

    n->runAction(host::Sequence::create({host::Delay::create(0.5f), host::Call::create([&] { ++calls; })}));
    // Removal with cleanup discards the waiting action, so adding the node again doesn't revive it
    // and the count stays at 1.
    n->removeFromParent();  // cleanup
    scene->addChild(n.get());
    host::AdvanceSeconds(1.0);
    EXPECT_EQ(calls, 1);
}

TEST_F(SceneTest, ACallMayRemoveTheNodeThatRunsIt) {
    Scene* scene = runScene();
    int later = 0;
    Node* n = Probe::create("n");
    scene->addChild(n);
    // The scene holds the only reference; removing the node deletes it during its own action.
    n->runAction(
        host::Sequence::create({host::Delay::create(0.1f), host::Call::create([n] { n->removeFromParent(); }),
                                host::Call::create([&] { ++later; })}));
    // A second action on the same node, due in the same frame as the removal. Together with the
    // last step above it shows that neither the rest of the sequence nor other actions run on the
    // deleted node.
    n->runAction(host::Sequence::create({host::Delay::create(0.1f), host::Call::create([&] { ++later; })}));
    host::AdvanceSeconds(0.5);
    EXPECT_EQ(later, 0);
    EXPECT_EQ(g_events.back(), "gone n");
    EXPECT_TRUE(scene->children().empty());
}

TEST_F(SceneTest, ATimerMayRemoveItsOwnNode) {
    Scene* scene = runScene();
    Node* n = Probe::create("n");
    scene->addChild(n);
    int runs = 0;
    // The callback touches nothing it captured once it has removed the node, since that call may
    // destroy the node and its timers.
    n->schedule([&, n](float) { ++runs, n->removeFromParent(); }, 0, "bye");
    n->schedule([&](float) { ++runs; }, 0, "after");
    host::StepFrames(3);
    // Both timers are due in every frame, yet "after" never runs: the first one removed their node
    // earlier in the same frame.
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(g_events.back(), "gone n");
}

// Two full-screen listeners: `top` on a node drawn above `bottom`'s.
class TouchTest : public SceneTest {
  protected:
    void SetUp() override {
        // The base reset has to come first, or it would throw away the scene built here.
        SceneTest::SetUp();
        Scene* scene = runScene();
        bottomNode = Node::create();
        topNode = Node::create();
        scene->addChild(topNode, 1);  // added first, drawn last
        scene->addChild(bottomNode, 0);
    }
    // `claim` is what the began callback returns, that is, whether the listener wants the touch.
    // `swallow` decides whether a claimed touch is kept from the listeners below. The callbacks
    // copy `name` and `claim` because they run long after this call has returned. The result is a
    // borrowed pointer.
    host::TouchListener* listen(Node* node, const std::string& name, bool swallow, bool claim = true) {
        auto* l = host::TouchListener::create();
        l->swallowTouches = swallow;
        l->onBegan = [this, name, claim](host::Touch&) {
            log.push_back(name + " began");
            return claim;
        };
        l->onEnded = [this, name](host::Touch&) { log.push_back(name + " ended"); };
        host::EventDispatcher::Get().addListenerWithSceneGraphPriority(l, node);
        return l;
    }
    Node* bottomNode = nullptr;
    Node* topNode = nullptr;
    std::vector<std::string> log;
};

TEST_F(TouchTest, TopListenersHearFirstAndASwallowedTouchGoesNoFurther) {
    struct Case {
        // Swallowing counts only for a claimed touch. In the third case the top listener swallows
        // but declines, so the bottom one still hears the touch, and the top one gets no "ended".
        bool topSwallows, topClaims;
        std::vector<std::string> heard;
    } cases[] = {
        {true, true, {"top began", "top ended"}},
        {false, true, {"top began", "bottom began", "top ended", "bottom ended"}},
        {true, false, {"top began", "bottom began", "bottom ended"}},
    };
    for (const Case& c : cases) {
        // Each round registers both listeners anew on the same nodes, so those of the previous
        // round must be gone or they would be heard as well.
        host::TestHooks::ResetTouches();
        log.clear();
        listen(bottomNode, "bottom", true);
        listen(topNode, "top", c.topSwallows, c.topClaims);
        host::EventDispatcher::Get().tap({10, 10});
        EXPECT_EQ(log, c.heard) << c.topSwallows << c.topClaims;
    }
}

TEST_F(TouchTest, AListenerMayRemoveItselfAndRegisterANewOneWhileHandlingATouch) {
    auto* retry = listen(topNode, "retry", true);
    // After removing its own listener the callback still uses its captured `this` to register the
    // next one, so the dispatcher has to keep the running callback alive until it returns.
    retry->onEnded = [this, retry](host::Touch&) {
        log.push_back("retry ended");
        host::EventDispatcher::Get().removeListener(retry);
        listen(topNode, "next", true);
    };
    host::StepFrames(1);  // only the dispatcher holds the listeners now
    host::EventDispatcher::Get().tap({1, 1});
    host::EventDispatcher::Get().tap({1, 1});
    // The new listener doesn't get the end of a touch it never saw begin; it is first heard on the
    // second tap.
    EXPECT_EQ(log, (std::vector<std::string>{"retry began", "retry ended", "next began", "next ended"}));
    EXPECT_EQ(host::EventDispatcher::Get().listenerCount(), 1u);
}

TEST_F(TouchTest, ABeganCallbackMayReplaceItselfWhileItRuns) {
    auto* l = host::TouchListener::create();
    const std::string name(64, 'x');  // kept on the heap by the callback
    l->onBegan = [this, l, name](host::Touch&) {
        // Assigning here replaces the very function that is running. The next line still reads the
        // captured `name` and `this`, which works only if the dispatcher runs a copy or otherwise
        // keeps the old function alive.
        l->onBegan = [](host::Touch&) { return false; };
        log.push_back(name + " began");
        return true;
    };
    host::EventDispatcher::Get().addListenerWithSceneGraphPriority(l, topNode);
    host::EventDispatcher::Get().tap({1, 1});
    host::EventDispatcher::Get().tap({1, 1});
    EXPECT_EQ(log, std::vector<std::string>{name + " began"});
}

TEST_F(TouchTest, AClaimedTouchEndsAtItsListenerAndListenersFollowTheirNode) {
    listen(topNode, "top", true);
    listen(bottomNode, "bottom", true);
    auto& d = host::EventDispatcher::Get();
    d.touchBegan(3, {5, 5});
    d.touchBegan(4, {5, 5});
    d.touchMoved(3, {900, 900});
    // A claimed touch stays with its listener wherever it moves, and each touch id is tracked
    // separately: ending 3 leaves 4 open.
    d.touchEnded(3, {900, 900});
    d.touchEnded(3, {900, 900});  // already ended: nobody hears it
    EXPECT_EQ(log, (std::vector<std::string>{"top began", "top began", "top ended"}));

    log.clear();
    // Removal drops the scene's reference, and the node is needed again for the cleanup below.
    RefPtr<Node> keep(topNode);
    // Passing false skips the cleanup, so the listener remains registered and is still counted.
    // The end of touch 4, which it had claimed, isn't handed to the bottom listener instead; only
    // the fresh tap reaches that one.
    topNode->removeFromParent(false);  // not running: its listener is deaf
    d.touchEnded(4, {5, 5});
    d.tap({5, 5});
    EXPECT_EQ(log, (std::vector<std::string>{"bottom began", "bottom ended"}));
    EXPECT_EQ(d.listenerCount(), 2u);
    // Cleanup is what unregisters a node's listeners.
    topNode->cleanup();
    EXPECT_EQ(d.listenerCount(), 1u);
}

TEST(GlViewTest, ShowAllScalesUniformlyAndCentresTheDesignArea) {
    auto& v = host::GlView::Get();
    struct Case {
        float fw, fh, dw, dh;
        float scale, ox, oy;
    } cases[] = {
        {1280, 720, 1280, 720, 1, 0, 0},    {1920, 1080, 1280, 720, 1.5f, 0, 0},
        {1280, 1024, 1280, 720, 1, 0, 152},  // bars above and below
        {2000, 720, 1280, 720, 1, 360, 0},   // bars left and right
        {640, 480, 1280, 720, 0.5f, 0, 60},
    };
    // The scale is the smaller of the two ratios, and the bars share what is left. For 640x480 the
    // ratios are 0.5 and 0.67, so the scale is 0.5, the picture is 360 high and each bar is (480 -
    // 360) / 2 = 60.
    for (const Case& c : cases) {
        v.setFrameSize(c.fw, c.fh);
        v.setDesignResolution(c.dw, c.dh, host::ResolutionPolicy::ShowAll);
        EXPECT_FLOAT_EQ(v.scale(), c.scale) << c.fw << "x" << c.fh;
        EXPECT_FLOAT_EQ(v.viewportOrigin().x, c.ox);
        EXPECT_FLOAT_EQ(v.viewportOrigin().y, c.oy);
        host::Vec2 corner = v.toPixels({c.dw, c.dh});
        EXPECT_FLOAT_EQ(corner.x, c.ox + c.dw * c.scale);
        host::Vec2 back = v.toDesign(corner);
        EXPECT_FLOAT_EQ(back.x, c.dw);
        EXPECT_FLOAT_EQ(back.y, c.dh);
    }
    // The view is shared by the process, so the usual size is put back for later tests.
    v.setFrameSize(1280, 720);
    v.setDesignResolution(1280, 720, host::ResolutionPolicy::ShowAll);
    EXPECT_EQ(v.contextAttributes().depth, 24);
}

TEST(LabelTest, ContentSizeComesFromTheInstalledMeasure) {
    RefPtr<host::Label> l(host::Label::create("héllo", "", 24));
    EXPECT_EQ(l->anchorPoint().x, 0.5f);
    // The default measure gives 12 per character at size 24. The text has 5 code points but 6
    // bytes, so counting bytes would give 72 instead of 60.
    EXPECT_FLOAT_EQ(l->contentSize().width, 5 * 12.0f);  // code points, not bytes
    // The measure is shared by all labels, hence the reset to null below. The label picks it up
    // when its text is next set.
    host::Label::SetMeasure([](const std::string& t, const std::string&, float size) {
        return host::Size{float(t.size()), size};
    });
    l->setText("abc");
    EXPECT_FLOAT_EQ(l->contentSize().width, 3);
    EXPECT_FLOAT_EQ(l->contentSize().height, 24);
    host::Label::SetMeasure(nullptr);
    l->enableShadow({0, 0, 0, 255}, {2, -2}, 0);
    EXPECT_TRUE(l->hasShadow());
    EXPECT_FLOAT_EQ(l->shadowOffset().height, -2);
}

TEST(SpriteTest, ASpriteKeepsItsTextureAndTakesItsSize) {
    auto* texture = new host::Texture(3, 2, std::vector<uint8_t>(3 * 2 * 4), "pic.png");
    {
        RefPtr<host::Sprite> s(host::Sprite::createWithTexture(texture));
        // Gives up the creator's reference; draining the pool then removes pending ones, so the
        // sprite is left as the owner.
        texture->release();
        host::ReleasePool::Drain();
        EXPECT_EQ(s->texture()->width(), 3);  // alive through the sprite's reference
        EXPECT_FLOAT_EQ(s->contentSize().width, 3);
        EXPECT_FLOAT_EQ(s->contentSize().height, 2);
        EXPECT_FLOAT_EQ(s->anchorPoint().y, 0.5f);
    }
    // A null texture still yields a sprite, with size zero, whereas a missing file below yields no
    // sprite at all.
    RefPtr<host::Sprite> empty(host::Sprite::createWithTexture(nullptr));
    EXPECT_FLOAT_EQ(empty->contentSize().width, 0);
}

TEST(SpriteTest, ASpriteFromAFileHasThePicturesSizeAndAMissingFileGivesNone) {
    testing_support::TempDir dir;
    host::Files::Get().setPackageRoot(dir.path());
    // The cache is shared, so a picture loaded earlier under the same name could otherwise be
    // returned instead of this file. It is cleared again at the end because the folder disappears
    // with the test.
    host::ImageLoader::Get().clearCache();
    std::string png;
    std::vector<uint8_t> rgba(4 * 3 * 4, 200);
    stbi_write_png_to_func(
        [](void* out, void* data, int size) {
            static_cast<std::string*>(out)->append(static_cast<char*>(data), size);
        },
        &png, 4, 3, 4, rgba.data(), 4 * 4);
    dir.write("init/pic.png", png);

    RefPtr<host::Sprite> s(host::Sprite::create("init/pic.png"));
    ASSERT_TRUE(s);
    EXPECT_FLOAT_EQ(s->contentSize().width, 4);
    EXPECT_FLOAT_EQ(s->contentSize().height, 3);

    // Capturing starts after the successful load, so the single expected line belongs to the
    // missing file.
    host::LogCapture capture;
    EXPECT_EQ(host::Sprite::create("init/missing.png"), nullptr);
    auto lines = capture.texts("engine");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("init/missing.png"), std::string::npos) << lines[0];
    host::ImageLoader::Get().clearCache();
}

}  // namespace
