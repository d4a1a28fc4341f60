#include <gtest/gtest.h>

#include "BootFixture.h"
#include "boot/LayerFlash.h"
#include "bridge/ExGame.h"
#include "platform/core/FrameLoop.h"
#include "platform/jni/AppEntry.h"
#include "platform/scene/Application.h"
#include "platform/scene/GlView.h"
#include "platform/scene/SceneManager.h"

namespace boot_test {
namespace {

TEST_F(BootTest, TheLibraryEntryCreatesTheApplicationAndItLaunchesTheGame) {
    writeInit(R"({"lua_hot": false, "res_hot": false, "img_enc": false})");
    writeCountingMain();
    ExShellAppInit(nullptr);
    host::Application* first = host::Application::Get();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(log.lines().back(), (host::LogLine{host::kLogDebug, "main", "ExShellAppInit"}));
    // Loaded again, the entry replaces the object.
    ExShellAppInit(nullptr);
    host::Application* app = host::Application::Get();
    ASSERT_NE(app, nullptr);

    host::GlView::Get().setContextAttributes(host::GlContextAttributes{1, 1, 1, 1, 1, 1});
    app->initContextAttributes();
    const auto& a = host::GlView::Get().contextAttributes();
    EXPECT_EQ((std::vector<int>{a.red, a.green, a.blue, a.alpha, a.depth, a.stencil}),
              (std::vector<int>{8, 8, 8, 8, 24, 8}));

    host::GlView::Get().setFrameSize(1920, 1080);
    EXPECT_TRUE(app->onLaunched());
    EXPECT_TRUE(log.contains("frame size 1920.00 1080.00"));
    EXPECT_FLOAT_EQ(host::GlView::Get().designResolution().width, 1920);
    EXPECT_FLOAT_EQ(host::GlView::Get().designResolution().height, 1080);
    ExInterface* interface = ExGame::Get()->getInterface();
    ASSERT_NE(interface, nullptr);

    advance(1.0 / 60);
    // The empty scene of the launch stays at the root, the start scene runs above it.
    ASSERT_EQ(host::SceneManager::Get().stackSize(), 2u);
    EXPECT_EQ(host::SceneManager::Get().runningScene(), host::SceneManager::Get().stackAt(1));
    ASSERT_NE(flash(), nullptr);
    advance(0.6);
    EXPECT_EQ(boots(), 1);

    app->onEnteredBackground();
    EXPECT_FALSE(host::FrameLoop::Get().isAnimating());
    app->onEnteringForeground();
    EXPECT_TRUE(host::FrameLoop::Get().isAnimating());

    // A restart keeps the interface and leaves one start scene.
    host::SceneManager::Get().popToRootScene();
    ExGame::Get()->run();
    advance(1.0 / 60);
    EXPECT_EQ(host::SceneManager::Get().stackSize(), 1u);
    EXPECT_EQ(ExGame::Get()->getInterface(), interface);
}

}  // namespace
}  // namespace boot_test
