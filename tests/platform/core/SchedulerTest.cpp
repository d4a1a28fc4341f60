/*
 * Checks the scheduler's timers and posted tasks, and the frame loop that drives them. Timers are
 * identified by target and key; each frame first runs the tasks posted from any thread, then the
 * timers that are due. Most tests step virtual frames of a fixed length, so the frame in which a
 * callback must run can be worked out exactly, while the last one uses the real-time driver.
 * Scheduler, clock, frame loop and scene manager are shared singletons, so the engine is reset
 * around each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/FrameLoop.h"
#include "platform/core/Scheduler.h"
#include "platform/scene/Node.h"
#include "platform/scene/SceneManager.h"
#include "simulator/core/FrameStepper.h"
#include "support/Frames.h"

namespace {

using host::FrameLoop;
using host::Scheduler;

// Resetting on both sides matters because callbacks capture locals of the test body by reference:
// a timer left over from one test would write to dead variables if it fired in the next.
class SchedulerTest : public ::testing::Test {
  protected:
    void SetUp() override { testing_support::ResetEngine(); }
    void TearDown() override { testing_support::ResetEngine(); }
    // Any object that is not a node will do as a target that always fires.
    int target_ = 0;
    // A second address, for timers that must not share an identity with those of target_.
    int other_ = 0;
};

TEST_F(SchedulerTest, TimersFireInTheFrameThatReachesTheirTime) {
    constexpr unsigned kForever = Scheduler::kRepeatForever;
    struct Case {
        const char* name;
        float interval;
        // Runs after the first one, so 2 means three runs and 0 means a single run.
        unsigned repeat;
        // When not zero, the time to the first run, in place of the interval: interval 1 with
        // delay 0.5 first fires at frame 30, then 60 frames later at 90. With no delay the first
        // run waits one interval, as in the 0.1 s case, which starts at frame 6.
        float delay;
        int frames;
        std::vector<int> fired;  // frame numbers, from 1, at 60 frames a second
    } cases[] = {
        {"once after 0.5 s", 0, 0, 0.5f, 45, {30}},
        {"once without delay", 0, 0, 0, 5, {1}},
        {"every frame", 0, kForever, 0, 4, {1, 2, 3, 4}},
        {"every frame, three runs", 0, 2, 0, 6, {1, 2, 3}},
        {"every 0.1 s", 0.1f, kForever, 0, 31, {6, 12, 18, 24, 30}},
        {"every second after 0.5 s, two runs", 1, 1, 0.5f, 150, {30, 90}},
    };
    for (const Case& c : cases) {
        std::vector<int> fired;
        int frame = 0;
        // The callback reads frame by reference, so it records the number of the frame being run,
        // not the value at scheduling.
        Scheduler::Get().schedule([&](float) { fired.push_back(frame); }, &target_, c.interval, c.repeat,
                                  c.delay, false, "k");
        for (frame = 1; frame <= c.frames; ++frame)
            FrameLoop::Get().frame(1.0f / 60);
        EXPECT_EQ(fired, c.fired) << c.name;
        bool endless = c.repeat == kForever;
        // A timer with a finite count removes itself after its last run; an endless one stays
        // until it is unscheduled.
        EXPECT_EQ(Scheduler::Get().isScheduled("k", &target_), endless) << c.name;
        // Needed for the endless cases: their callback refers to fired and frame, which die at the
        // end of this pass of the loop.
        Scheduler::Get().unschedule("k", &target_);
    }
}

TEST_F(SchedulerTest, ElapsedIsTheTimeSinceScheduledOrLastRun) {
    std::vector<float> elapsed;
    Scheduler::Get().schedule([&](float e) { elapsed.push_back(e); }, &target_, 0.25f, 1, 0.5f, false, "k");
    // Steps of 0.125 s add up without rounding. The timer fires after four steps at 0.5 s and
    // after two more at 0.75 s, so the elapsed values are the delay and then the interval.
    host::AdvanceSeconds(1.0, 0.125f);
    ASSERT_EQ(elapsed.size(), 2u);
    EXPECT_FLOAT_EQ(elapsed[0], 0.5f);
    EXPECT_FLOAT_EQ(elapsed[1], 0.25f);
}

TEST_F(SchedulerTest, CallbacksMayUnscheduleAndRescheduleFromInside) {
    std::vector<std::string> log;
    auto& s = Scheduler::Get();
    // "a" removes itself, "b" removes "c" (scheduled after it, so "c" never runs), "d" replaces
    // itself with "d2" and adds "e" (both start counting with the next frame).
    s.schedule([&](float) { log.push_back("a"), s.unschedule("a", &target_); }, &target_, 0,
               Scheduler::kRepeatForever, 0, false, "a");
    s.schedule([&](float) { log.push_back("b"), s.unschedule("c", &target_); }, &target_, 0, 0, 0, false,
               "b");
    s.schedule([&](float) { log.push_back("c"); }, &target_, 0, 0, 0, false, "c");
    s.schedule(
        [&](float) {
            log.push_back("d");
            // Scheduling under the key of the running timer replaces it, although that timer was
            // endless. The new one must not run in the frame that added it.
            s.schedule([&](float) { log.push_back("d2"); }, &target_, 0, 0, 0, false, "d");
            s.scheduleOnce([&](float) { log.push_back("e"); }, &other_, 0, "e");
        },
        &target_, 0, Scheduler::kRepeatForever, 0, false, "d");
    host::StepFrames(1);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "d"}));
    log.clear();
    // Two frames, to show that d2 and e run once each and that the replaced d does not come back.
    host::StepFrames(2);
    EXPECT_EQ(log, (std::vector<std::string>{"d2", "e"}));
    EXPECT_FALSE(s.isScheduled("d", &target_));
    EXPECT_FALSE(s.isScheduled("a", &target_));
}

TEST_F(SchedulerTest, OneShotSeesItselfGoneAndMayScheduleItsKeyAgain) {
    int runs = 0;
    std::function<void(float)> again = [&](float) {
        ++runs;
        // A one-shot is removed before its callback runs. If it were removed afterwards, the
        // removal would take away the timer that the callback has just scheduled under the same
        // key.
        EXPECT_FALSE(Scheduler::Get().isScheduled("mm", &target_));
        if (runs < 3)
            Scheduler::Get().scheduleOnce(again, &target_, 0.5f, "mm");
    };
    Scheduler::Get().scheduleOnce(again, &target_, 0.5f, "mm");
    // Runs fall at 0.5, 1.0 and 1.5 s. The function is captured by reference, so it must stay
    // alive for as long as a timer may still call it.
    host::AdvanceSeconds(2.0);
    EXPECT_EQ(runs, 3);
}

TEST_F(SchedulerTest, SameKeyOnOneTargetReplacesOthersAreIndependent) {
    std::vector<std::string> log;
    auto& s = Scheduler::Get();
    s.schedule([&](float) { log.push_back("old"); }, &target_, 0, Scheduler::kRepeatForever, 0, false, "k");
    s.schedule([&](float) { log.push_back("new"); }, &target_, 0, Scheduler::kRepeatForever, 0, false, "k");
    // Same key but another target, so this neither replaces the timer above nor is removed with
    // it.
    s.schedule([&](float) { log.push_back("other"); }, &other_, 0, Scheduler::kRepeatForever, 0, false, "k");
    host::StepFrames(1);
    EXPECT_EQ(log, (std::vector<std::string>{"new", "other"}));
    s.unschedule("k", &target_);
    // Unscheduling an unknown key does nothing and leaves the other timers alone.
    s.unschedule("missing", &target_);
    log.clear();
    host::StepFrames(1);
    EXPECT_EQ(log, (std::vector<std::string>{"other"}));
}

TEST_F(SchedulerTest, PausedTimersWaitAndDoNotCountTime) {
    int runs = 0;
    Scheduler::Get().schedule([&](float) { ++runs; }, &target_, 0, 0, 0.5f, true, "k");
    host::AdvanceSeconds(1.0);
    EXPECT_EQ(runs, 0);
    Scheduler::Get().resumeTarget(&target_);
    // The second spent paused does not count towards the 0.5 s delay. All 30 frames are still to
    // come after the resume, so 29 are not enough and the next one fires.
    host::StepFrames(29);
    EXPECT_EQ(runs, 0);
    host::StepFrames(1);
    EXPECT_EQ(runs, 1);
}

TEST_F(SchedulerTest, NodeTimersRunOnlyWhileTheNodeIsInTheRunningScene) {
    // Held here: the frames below drain the release pool before the scene takes them.
    host::RefPtr<host::Scene> sceneRef(host::Scene::create());
    host::RefPtr<host::Node> nodeRef(host::Node::create());
    host::Scene* scene = sceneRef.get();
    host::Node* node = nodeRef.get();
    int nodeRuns = 0, managerRuns = 0;
    // A node may be scheduled on before it is in a scene; the timer is kept but its target counts
    // as paused until the node enters.
    node->schedule([&](float) { ++nodeRuns; }, 0, "tick");
    EXPECT_TRUE(Scheduler::Get().isTargetPaused(node));
    // The scene manager is a target that is not a node: it always fires.
    Scheduler::Get().schedule([&](float) { ++managerRuns; }, &host::SceneManager::Get(), 0,
                              Scheduler::kRepeatForever, 0, false, "tick");
    host::StepFrames(3);
    EXPECT_EQ(nodeRuns, 0);

    scene->addChild(node);
    host::SceneManager::Get().runWithScene(scene);
    host::StepFrames(3);  // the scene enters at the start of the first of these frames
    EXPECT_EQ(nodeRuns, 3);

    node->removeFromParent(false);  // exit without cleanup: paused, still scheduled
    host::StepFrames(3);
    EXPECT_EQ(nodeRuns, 3);
    EXPECT_TRUE(node->isScheduled("tick"));
    scene->addChild(node);
    host::StepFrames(1);
    EXPECT_EQ(nodeRuns, 4);

    // The default cleanup removes the node's timers, unlike the removal above, which only paused
    // them.
    node->removeFromParent();  // with cleanup
    EXPECT_FALSE(node->isScheduled("tick"));
    // The manager's timer ran in every frame stepped: 3 + 3 + 3 + 1.
    EXPECT_EQ(managerRuns, 10);
}

TEST_F(SchedulerTest, StoppedAnimationKeepsTimeButRunsNothing) {
    int runs = 0, tasks = 0;
    Scheduler::Get().schedule([&](float) { ++runs; }, &target_, 0, Scheduler::kRepeatForever, 0, false, "k");
    FrameLoop::Get().stopAnimation();
    Scheduler::Get().performOnMainThread([&] { ++tasks; });
    double before = host::Clock::Get().now();
    host::AdvanceSeconds(1.0);
    EXPECT_NEAR(host::Clock::Get().now() - before, 1.0, 1e-3);
    EXPECT_EQ(runs + tasks, 0);
    FrameLoop::Get().startAnimation();
    // The task posted while stopped was kept and runs now. The timer runs once and does not catch
    // up on the frames it missed.
    host::StepFrames(1);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(tasks, 1);
}

TEST_F(SchedulerTest, PostedTasksRunOncePerFrameInPostingOrderBeforeTimers) {
    constexpr int kThreads = 4, kEach = 500;
    // Needs no lock: the posted tasks are what append here, and they all run on the main thread.
    std::vector<int> seen[kThreads];
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            ++started;
            for (int i = 0; i < kEach; ++i)
                Scheduler::Get().performOnMainThread([&seen, t, i] { seen[t].push_back(i); });
        });
    // Frames run while the threads post.
    while (started < kThreads)
        FrameLoop::Get().frame(1.0f / 60);
    // These frames overlap with the posting, so the queue is drained while other threads add to
    // it.
    for (int i = 0; i < 20; ++i)
        FrameLoop::Get().frame(1.0f / 60);
    for (auto& th : threads)
        th.join();
    // After the joins nothing more can be posted, so this one frame has to empty the whole queue.
    host::StepFrames(1);
    for (int t = 0; t < kThreads; ++t) {
        // Each thread's tasks must all arrive, once and in its own order. Nothing is required of
        // the order between threads.
        ASSERT_EQ(seen[t].size(), size_t(kEach)) << t;
        for (int i = 0; i < kEach; ++i)
            ASSERT_EQ(seen[t][i], i) << t;
    }

    std::vector<std::string> log;
    Scheduler::Get().schedule([&](float) { log.push_back("timer"); }, &target_, 0, 0, 0, false, "k");
    Scheduler::Get().performOnMainThread([&] {
        log.push_back("task");
        Scheduler::Get().performOnMainThread([&] { log.push_back("posted by a task"); });
    });
    host::StepFrames(1);
    // The timer was scheduled first, yet the task runs before it. The task posted from inside a
    // task waits for the next frame, so tasks that keep reposting themselves cannot hold a frame
    // up for ever.
    EXPECT_EQ(log, (std::vector<std::string>{"task", "timer"}));
    host::StepFrames(1);
    EXPECT_EQ(log.back(), "posted by a task");
}

TEST_F(SchedulerTest, PumpUntilStopsWhenDoneOrAtTheCap) {
    int frames = 0;
    Scheduler::Get().schedule([&](float) { ++frames; }, &target_, 0, Scheduler::kRepeatForever, 0, false,
                              "k");
    EXPECT_TRUE(testing_support::PumpUntil([&] { return frames >= 5; }));
    // The condition is tested after each frame, so pumping stops at exactly five.
    EXPECT_EQ(frames, 5);
    EXPECT_FALSE(testing_support::PumpUntil([] { return false; }, 0.05));
}

TEST_F(SchedulerTest, AdvanceRunsWholeFramesUntilTheTimeHasPassed) {
    auto before = FrameLoop::Get().frameCount();
    host::AdvanceSeconds(0.5);
    EXPECT_EQ(FrameLoop::Get().frameCount() - before, 30u);
    host::AdvanceSeconds(11.0, 0.5f);
    // 11 s in steps of 0.5 s are 22 frames, on top of the 30 that 0.5 s took at the default 60 a
    // second.
    EXPECT_EQ(FrameLoop::Get().frameCount() - before, 52u);
}

TEST_F(SchedulerTest, RealTimeDriverRunsUntilQuitFromAnotherThread) {
    int frames = 0;
    std::thread quitter;
    FrameLoop::Get().runRealTime(240, {}, [&] {
        // Equality makes the thread start once; assigning to a std::thread that is still joinable
        // would end the process.
        if (++frames == 3)
            quitter = std::thread([] { FrameLoop::Get().quit(); });
    });
    quitter.join();
    // More than three is allowed, as the loop may go round again before the other thread's request
    // arrives.
    EXPECT_GE(frames, 3);
    EXPECT_TRUE(FrameLoop::Get().quitRequested());
    // The request outlasts the run it ended, so it is cleared before the loop is used again.
    FrameLoop::Get().clearQuit();
    frames = 0;
    FrameLoop::Get().runRealTime(
        240, [&] { return frames < 2; }, [&] { ++frames; });
    // The condition is checked before each pass, so the loop ends once two have been counted.
    EXPECT_EQ(frames, 2);
}

}  // namespace
