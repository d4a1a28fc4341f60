// The game runner's run(): the one place that builds the start scene, at launch and on restart.
#include "boot/LayerFlash.h"
#include "bridge/ExGame.h"
#include "kiv/Log.h"
#include "platform/scene/GlView.h"
#include "platform/scene/SceneManager.h"

void ExGameR::run() {
    host::GlView& view = host::GlView::Get();
    host::Size frame = view.frameSize();
    // One design unit is one pixel.
    view.setDesignResolution(frame.width, frame.height, host::ResolutionPolicy::ShowAll);
    Kiv::Log::Verbose(KIV_TAG, "frame size %.2f %.2f", frame.width, frame.height);

    host::Scene* scene = host::Scene::create();
    host::SceneManager& scenes = host::SceneManager::Get();
    if (scenes.runningScene()) {
        scenes.popToRootScene();
        scenes.replaceScene(scene);
    } else {
        scenes.runWithScene(scene);
    }
    scene->addChild(new LayerFlash());
}
