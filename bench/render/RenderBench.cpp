// Frames a second the renderer draws at 1280 by 720 for the demo's scenes, built from the demo's
// own pictures as its start layer and main script lay them out: the loading page (a picture
// covering the screen, the line of text with its shadow) and the level (title, status line and
// the hero four times its size, over the loading page as it is while the level loads).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "platform/core/Ref.h"
#include "platform/files/Files.h"
#include "platform/scene/GlView.h"
#include "platform/scene/Label.h"
#include "platform/scene/Node.h"
#include "platform/scene/Sprite.h"
#include "simulator/render/Renderer.h"

namespace {

const std::string kDemo = std::string(EXSHELL_SOURCE_DIR) + "/examples/demo/";
constexpr float kWidth = 1280, kHeight = 720;

host::Sprite* Cover(const std::string& file) {
    host::Sprite* s = host::Sprite::create(file);
    if (!s)
        return nullptr;
    host::Size size = s->contentSize();
    s->setPosition(kWidth / 2, kHeight / 2);
    s->setScale(std::max(kWidth / size.width, kHeight / size.height));
    return s;
}

host::Label* Text(const std::string& text, float size, float y, bool shadow) {
    host::Label* l = host::Label::create(text, "", size);
    l->setPosition(kWidth / 2, y);
    if (shadow)
        l->enableShadow(host::Color4{0, 0, 0, 255}, host::Size{2, -2}, 0);
    return l;
}

// Builds the scene; null (and the reason set) when the demo's files are missing.
host::Scene* Build(bool level, std::string* why) {
    host::Files::Get().setPackageRoot(kDemo);
    host::Scene* scene = host::Scene::create();
    host::Sprite* page = Cover("app/init/loading_page.png");
    if (!page) {
        *why = "the demo's loading page picture is missing";
        return nullptr;
    }
    scene->addChild(page);
    scene->addChild(Text("Loading...", 24, kHeight / 3, true));
    if (level) {
        scene->addChild(Text("ExShell demo", 32, kHeight * 2 / 3, false));
        scene->addChild(Text("level 1 ready", 20, kHeight / 3, false));
        host::Sprite* hero = host::Sprite::create("content/res/common/hero.png");
        if (!hero) {
            *why = "the demo's hero picture is missing";
            return nullptr;
        }
        hero->setPosition(kWidth / 2, kHeight / 2);
        hero->setScale(4);
        scene->addChild(hero);
    }
    return scene;
}

void DrawScene(benchmark::State& state, bool level) {
    std::string why;
    if (!host::Renderer::Get().init(&why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    host::GlView::Get().setFrameSize(kWidth, kHeight);
    host::GlView::Get().setDesignResolution(kWidth, kHeight, host::ResolutionPolicy::ShowAll);
    host::Scene* scene = Build(level, &why);
    if (!scene) {
        state.SkipWithError(why.c_str());
        return;
    }
    host::RefPtr<host::Scene> held(scene);
    host::Frame frame;
    for (auto _ : state) {
        host::Renderer::Get().drawTree(scene, &frame);
        benchmark::DoNotOptimize(frame.rgba.data());
    }
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_LoadingPage(benchmark::State& state) {
    DrawScene(state, false);
}
void BM_Level(benchmark::State& state) {
    DrawScene(state, true);
}
BENCHMARK(BM_LoadingPage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Level)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
