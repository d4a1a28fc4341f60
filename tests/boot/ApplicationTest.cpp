/*
 * Takes the application object through one life cycle in a single test: created by the library
 * entry, replaced by a second entry, launched, sent to the background and back, then restarted.
 * The steps build on one another, so their order matters: the launch reads the frame size set
 * before it, and the final check compares against the interface obtained after the launch.
 */
#include <gtest/gtest.h>

#include "BootFixture.h"
#include "boot/LayerFlash.h"
#include "bridge/ExGame.h"
#include "platform/audio/AudioEngine.h"
#include "platform/core/FrameLoop.h"
#include "platform/jni/AppEntry.h"
#include "platform/scene/Application.h"
#include "platform/scene/GlView.h"
#include "platform/scene/SceneManager.h"

namespace boot_test {
namespace {

// One second of silence as a PCM WAV file.
std::string Wav() {
    // One second at 8000 samples of two bytes each is 16000 bytes, so the RIFF size below is 36 +
    // 16000 = 16036.
    const uint32_t rate = 8000, bytes = rate * 2;
    auto le = [](uint32_t v, int n) {
        // Lowest byte first, as WAV requires: le(16000, 4) gives 80 3E 00 00.
        std::string out;
        for (int i = 0; i < n; ++i)
            out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        return out;
    };
    return "RIFF" + le(36 + bytes, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(rate, 4) +
           le(rate * 2, 4) + le(2, 2) + le(16, 2) + "data" + le(bytes, 4) + std::string(bytes, '\0');
}

// Also false when the engine has no information for `id`, so a false result alone does not show
// that the sound is still playing.
bool Paused(int id) {
    host::AudioEngine::PlayInfo info;
    return host::AudioEngine::Get().playInfo(id, &info) && info.paused;
}

TEST_F(BootTest, TheLibraryEntryCreatesTheApplicationAndItLaunchesTheGame) {
    writeInit(R"({"lua_hot": false, "res_hot": false, "img_enc": false})");
    writeCountingMain();
    ExShellAppInit(nullptr);
    host::Application* first = host::Application::Get();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(log.lines().back(), (host::LogLine{host::kLogDebug, "main", "ExShellAppInit"}));
    // Loaded again, the entry replaces the object; the old one shuts the audio down as it goes.
    this->app.write("beep.wav", Wav());
    ASSERT_GE(host::AudioEngine::Get().play2d("beep.wav", true), 0);
    ExShellAppInit(nullptr);
    host::Application* app = host::Application::Get();
    ASSERT_NE(app, nullptr);
    EXPECT_TRUE(host::AudioEngine::Get().plays().empty());

    // Every attribute starts at 1, so the values expected below can only come from
    // initContextAttributes.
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

    // The start scene becomes the running one only with the next frame, so one frame passes before
    // the stack is examined.
    advance(1.0 / 60);
    // The empty scene of the launch stays at the root, the start scene runs above it.
    ASSERT_EQ(host::SceneManager::Get().stackSize(), 2u);
    EXPECT_EQ(host::SceneManager::Get().runningScene(), host::SceneManager::Get().stackAt(1));
    ASSERT_NE(flash(), nullptr);
    advance(0.6);
    EXPECT_EQ(boots(), 1);

    int sound = host::AudioEngine::Get().play2d("beep.wav", true);
    ASSERT_GE(sound, 0);
    app->onEnteredBackground();
    EXPECT_FALSE(host::FrameLoop::Get().isAnimating());
    EXPECT_TRUE(Paused(sound));
    app->onEnteringForeground();
    EXPECT_TRUE(host::FrameLoop::Get().isAnimating());
    EXPECT_FALSE(Paused(sound));

    // A restart keeps the interface and leaves one start scene.
    host::SceneManager::Get().popToRootScene();
    // With the stack cut back to its root first, this run ends with one scene, where the launch
    // ended with two.
    ExGame::Get()->run();
    advance(1.0 / 60);
    EXPECT_EQ(host::SceneManager::Get().stackSize(), 1u);
    EXPECT_EQ(ExGame::Get()->getInterface(), interface);
}

}  // namespace
}  // namespace boot_test
