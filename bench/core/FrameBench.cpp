// Cost of one frame with many timers and actions, of timer churn (schedule and unschedule in the
// same frame), and of entering and leaving the running scene with a large node tree.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "host/core/ReleasePool.h"
#include "platform/core/FrameLoop.h"
#include "platform/core/Ref.h"
#include "platform/core/Scheduler.h"
#include "platform/scene/Action.h"
#include "platform/scene/Node.h"
#include "platform/scene/SceneManager.h"
#include "support/hooks/TestHooks.h"

namespace {

using host::FrameLoop;
using host::SceneManager;
using host::Scheduler;

void BM_FrameWithEveryFrameTimers(benchmark::State& state) {
    std::vector<int> targets(state.range(0));
    long runs = 0;
    for (int& t : targets)
        Scheduler::Get().schedule([&runs](float) { ++runs; }, &t, 0, Scheduler::kRepeatForever, 0, false,
                                  "tick");
    for (auto _ : state)
        FrameLoop::Get().frame(1.0f / 60);
    host::TestHooks::ResetScheduler();
    state.SetItemsProcessed(runs);
}
BENCHMARK(BM_FrameWithEveryFrameTimers)->Arg(10)->Arg(1000);

void BM_ScheduleAndUnschedule(benchmark::State& state) {
    std::vector<int> targets(state.range(0));
    for (int& t : targets)
        Scheduler::Get().schedule([](float) {}, &t, 1, Scheduler::kRepeatForever, 0, false, "idle");
    int target = 0;
    for (auto _ : state) {
        Scheduler::Get().scheduleOnce([](float) {}, &target, 0.5f, "mm");
        Scheduler::Get().unschedule("mm", &target);
    }
    host::TestHooks::ResetScheduler();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScheduleAndUnschedule)->Arg(10)->Arg(1000);

void BM_SceneChangeWithNodes(benchmark::State& state) {
    auto& sm = SceneManager::Get();
    for (auto _ : state) {
        host::Scene* scene = host::Scene::create();
        for (int i = 0; i < state.range(0); ++i) {
            host::Node* n = host::Node::create();
            n->schedule([](float) {}, 0.1f, "tick");
            n->runAction(host::Delay::create(10));
            scene->addChild(n);
        }
        sm.replaceScene(scene);
        FrameLoop::Get().frame(1.0f / 60);  // the old scene exits and goes, the new one enters
    }
    host::TestHooks::ResetScenes();
    host::ReleasePool::Drain();
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SceneChangeWithNodes)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
