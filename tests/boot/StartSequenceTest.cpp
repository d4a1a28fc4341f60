#include <gtest/gtest.h>

#include <lua.hpp>

#include "BootFixture.h"
#include "boot/LayerFlash.h"
#include "bridge/ExGame.h"
#include "bridge/ExLuaC.h"
#include "host/image/Texture.h"
#include "host/script/Xxtea.h"
#include "kiv/ImageDecoder.h"
#include "platform/core/FrameLoop.h"
#include "platform/files/Files.h"
#include "platform/image/ImageLoader.h"
#include "platform/scene/Label.h"
#include "platform/scene/SceneManager.h"
#include "platform/script/ScriptEngine.h"
#include "support/Frames.h"
#include "update/ContentFormat.h"

namespace boot_test {
namespace {

// The boot configuration keeps a flag a file does not mention, so every test names all three.
const char kNoUpdates[] = R"({"lua_hot": false, "res_hot": false, "img_enc": false})";

TEST_F(BootTest, WithoutUpdatesTheMainScriptRunsHalfASecondAfterTheLoadingPage) {
    writeInit(kNoUpdates);
    writeCountingMain();
    app.write("init/loading_page.png", MakePng(10, 10));
    launch();
    EXPECT_TRUE(log.contains("frame size 1000.00 1000.00"));
    EXPECT_TRUE(log.contains("---- frame size 1000.00 1000.00"));
    // Just under the half second, so the timer is still pending and the script must not have run.
    advance(0.45);
    EXPECT_EQ(boots(), 0);
    ASSERT_TRUE(hasStartLayer());
    EXPECT_TRUE(flashChildren("GameStart")[0]->isScheduled("mm"));
    // Steps 2 and 3 are skipped in the same timer call, so one frame takes the boot to the end.
    unsigned long long before = host::FrameLoop::Get().frameCount();
    // The limit of ten frames makes a boot that never finishes fail at the check below instead of
    // looping for ever. It reaches about 0.62 seconds, well past the due time.
    while (boots() == 0 && host::FrameLoop::Get().frameCount() < before + 10)
        host::FrameLoop::Get().frame(1.0f / 60);
    EXPECT_EQ(boots(), 1);
    EXPECT_TRUE(log.contains("main ran 1", "PXPXHH-lua"));
    EXPECT_FALSE(hasStartLayer()) << "result 0 removes the start layer";
    ASSERT_NE(flash(), nullptr) << "the loading page stays until the scripts replace the scene";
    EXPECT_EQ(flashChildren("Sprite").size(), 1u);
    EXPECT_FALSE(host::FileDecoder::IsSet());
    std::vector<std::string> paths = host::Files::Get().searchPaths();
    // The first entry was there before the boot; a successful start appends the script folder
    // behind it.
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[1], app.path() + "lua/");
}

TEST_F(BootTest, AMainScriptReturningNonZeroKeepsTheStartLayer) {
    writeInit(kNoUpdates);
    // The script's return value decides about the start layer: 0 removes it, while the 1 returned
    // here leaves it in place.
    writeCountingMain(1);
    launch();
    advance(0.6);
    EXPECT_EQ(boots(), 1);
    EXPECT_TRUE(hasStartLayer());
}

TEST_F(BootTest, TheStartIsGivenTheBridgeModulesAndTheScriptKey) {
    writeInit(kNoUpdates);
    // The script itself looks for the functions, which shows that they are registered before the
    // main script starts and not merely by the end of the boot.
    writeMain(R"(
        has = type(ExCallC) == "function" and type(luaprint) == "function" and
              type(ex_node_schedule) == "function" and type(ex_audio_playSound) == "function"
        luaprint(has and "bridge ready" or "bridge missing")
    )");
    launch();
    advance(0.6);
    EXPECT_TRUE(log.contains("bridge ready", "PXPXHH-lua"));
    EXPECT_TRUE(host::ScriptEngine::Get()->isActive());
}

TEST_F(BootTest, EncryptedMainScriptRunsWithTheBuildKey) {
    writeInit(kNoUpdates);
    // The same layout the publishing tool writes.
    std::string plain = "luaprint('secret main ran')\n";
    std::string stored =
        host::xxtea::EncryptFile(plain, content_format::DefaultScriptKey(), content_format::kScriptSign);
    app.write("lua/ex/main.lua", stored);
    launch();
    advance(0.6);
    EXPECT_TRUE(log.contains("secret main ran", "PXPXHH-lua"));
}

// One way for the start to fail. The digit is the number of the step that failed, and the screen
// shows it right after the configured error text.
struct FailureCase {
    const char* name;
    const char* initJson;  // nullptr: no file at all
    const char* digit;
};

// BootTest is already a fixture, so the parameter is mixed in through WithParamInterface;
// TestWithParam would bring in a second ::testing::Test base.
class StartFailure : public BootTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StartFailure, ShowsTheErrorTextAndOneTapRetriesEverything) {
    const FailureCase& c = GetParam();
    if (c.initJson)
        writeInit(c.initJson);
    writeFlash(R"({"loading": {"text": "Loading", "error": "Failed: "}})");
    writeCountingMain();
    launch();
    // Waits for the text to change rather than for a fixed time, since the update steps depend on
    // a network answer. label() is asked again in each round and may return null.
    ASSERT_TRUE(testing_support::PumpUntil([&] { return label() && label()->text() != "Loading"; }, 20));
    EXPECT_EQ(label()->text(), std::string("Failed: ") + c.digit);
    EXPECT_EQ(boots(), 0);
    EXPECT_TRUE(hasStartLayer()) << "a failed start layer stays, inert";
    EXPECT_EQ(host::Files::Get().searchPaths().size(), 1u) << "a failed start appends no search path";

    // Taps before the failure do nothing; after it, the first one retries and the second is spent.
    size_t pages = log.count("---- frame size 1000.00 1000.00");
    // The first tap starts over and puts up a new loading page. The second meets a start that has
    // not failed yet, so the page count rises by one and not by two.
    tap();
    tap();
    EXPECT_EQ(log.count("---- frame size 1000.00 1000.00"), pages + 1);
    EXPECT_EQ(label()->text(), "Loading");
    // The cause is still there, so the second attempt has to stop at the same step with the same
    // digit.
    ASSERT_TRUE(testing_support::PumpUntil([&] { return label() && label()->text() != "Loading"; }, 20));
    EXPECT_EQ(label()->text(), std::string("Failed: ") + c.digit);
}

// The digits follow the order of the steps: 1 for the configuration, 2 for the scripts, 3 for the
// resource catalogue. ScriptUpdate has both updates on and still reports 2 because scripts come
// first; ResourceCatalogue turns scripts off, so step 2 is skipped and 3 fails. The lambda turns
// the case name into the test's name, so names must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Steps, StartFailure,
    ::testing::Values(
        FailureCase{"NoConfiguration", nullptr, "1"}, FailureCase{"BrokenConfiguration", "{", "1"},
        // Port 1 on loopback refuses at once.
        FailureCase{"ScriptUpdate",
                    R"({"lua_hot": true, "res_hot": true, "url": "http://127.0.0.1:1", "version": "1",
                                      "lua_config": "lua.json", "res_config": "res.json"})",
                    "2"},
        FailureCase{"ResourceCatalogue",
                    R"({"lua_hot": false, "res_hot": true, "url": "http://127.0.0.1:1", "version": "1",
                                      "res_config": "res.json"})",
                    "3"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(BootTest, ARestartBuildsAFreshStartSceneAndRunsTheMainScriptAgain) {
    writeInit(kNoUpdates);
    writeCountingMain();
    // The runner never deletes its interface; the launch's own one may already be there.
    static MyInterface own;
    // An interface that is already set is kept. Otherwise the static object is used, which
    // outlives this test, so the pointer left in ExGame stays valid.
    if (!ExGame::Get()->getInterface())
        ExGame::Get()->setInterface(&own);
    ExInterface* interface = ExGame::Get()->getInterface();
    launch();
    advance(0.6);
    ASSERT_EQ(boots(), 1);
    // Only the address is compared later; the pointer is not used to reach the scene after the
    // restart.
    host::Scene* first = host::SceneManager::Get().runningScene();

    // What "@U","quit" does.
    host::SceneManager::Get().popToRootScene();
    ExGame::Get()->run();
    // Long enough for the new scene to take over, yet short of the half second before its main
    // script. The next step brings the total to 0.6.
    advance(0.1);
    EXPECT_NE(host::SceneManager::Get().runningScene(), first);
    EXPECT_EQ(host::SceneManager::Get().stackSize(), 1u);
    ASSERT_NE(flash(), nullptr);
    advance(0.5);
    EXPECT_EQ(boots(), 2) << "the same Lua state, with the globals of the first run";
    EXPECT_EQ(ExGame::Get()->getInterface(), interface);
    // The search paths are appended again, behind those of the first boot.
    std::vector<std::string> paths = host::Files::Get().searchPaths();
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(paths[1], app.path() + "lua/");
    EXPECT_EQ(paths[2], app.path() + "lua/");
}

TEST_F(BootTest, ScrambledPicturesLoadAsPlainOnesWhenImagesAreScrambled) {
    writeInit(R"({"lua_hot": false, "res_hot": false, "img_enc": true})");
    writeCountingMain();
    std::string png = MakePng(8, 4);
    std::string stored = png;
    Kiv::ImageDecoder::Apply(reinterpret_cast<unsigned char*>(stored.data()), stored.size());
    app.write("lua/pic.png", stored);
    launch();
    EXPECT_FALSE(host::FileDecoder::IsSet());
    advance(0.6);
    ASSERT_EQ(boots(), 1);
    EXPECT_TRUE(host::FileDecoder::IsSet());
    host::Texture* t = host::ImageLoader::Get().load("pic.png");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->width(), 8);
    // A new start scene empties the hook again: pictures under init/ are stored plain.
    ExGame::Get()->run();
    EXPECT_FALSE(host::FileDecoder::IsSet());
}

// The start hands the bridge the image transform with the switch: "@U","imageEncryption" rewrites
// a file only after a start that turned the encryption on, also when an earlier one had it on.
TEST_F(BootTest, TheImageCommandFollowsTheSwitchOfTheLatestStart) {
    const std::string plain = "picture bytes";
    std::string scrambled = plain;
    Kiv::ImageDecoder::Apply(reinterpret_cast<unsigned char*>(scrambled.data()), scrambled.size());
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "img_enc on" : "img_enc off");
        freshEngine();
        writeInit(std::string(R"({"lua_hot": false, "res_hot": false, "img_enc": )") +
                  (on ? "true" : "false") + "}");
        writeCountingMain();
        const std::string file = data.write("pic.png", plain);
        launch();
        advance(0.6);
        ASSERT_GE(boots(), 1);
        EXPECT_EQ(ExLuaC::OnLuaUtilCall({"@U", "imageEncryption", file}), "0");
        EXPECT_EQ(data.read("pic.png"), on ? scrambled : plain);
    }
}

}  // namespace
}  // namespace boot_test

namespace boot_test {
namespace {

// The scripts restart the game themselves: a fresh start scene, the modules and the bridge
// registered again into the same Lua state, whose globals survive.
TEST_F(BootTest, TheQuitCommandRestartsTheBootInTheSameLuaState) {
    writeInit(R"({"lua_hot": false, "res_hot": false, "img_enc": false})");
    // The first run removes one bridge function and then asks for the restart; "%40U,quit" unpacks
    // to the fields "@U" and "quit". The test on the counter keeps the second run from quitting
    // again, which would restart the game endlessly.
    writeMain(R"(
        boots = (boots or 0) + 1
        luaprint("boot " .. boots)
        if boots == 1 then
            ex_node_schedule = nil
            luaprint("quit replied " .. ExCallC("%40U,quit"))
        end
    )");
    launch();
    // One frame makes the first start scene the running one, so that its address can be noted
    // before the restart replaces it.
    advance(1.0 / 60);
    host::Scene* first = host::SceneManager::Get().runningScene();
    advance(0.5);
    ASSERT_EQ(boots(), 1);
    // The script received its reply, so the quit command returns to the caller and the rest of the
    // first run is still executed.
    EXPECT_TRUE(log.contains("quit replied 0", "PXPXHH-lua"));
    // The new start waits its own half second, so the second run needs this further step.
    advance(0.6);
    EXPECT_EQ(boots(), 2);
    EXPECT_NE(host::SceneManager::Get().runningScene(), first);
    EXPECT_EQ(host::SceneManager::Get().stackSize(), 1u);
    lua_State* L = host::ScriptEngine::Get()->state();
    lua_getglobal(L, "ex_node_schedule");
    EXPECT_TRUE(lua_isfunction(L, -1)) << "the modules are registered again";
    // Takes the value pushed by lua_getglobal off again, as the stack belongs to the shared state.
    lua_pop(L, 1);
    EXPECT_EQ(host::Files::Get().searchPaths().size(), 3u);
}

}  // namespace
}  // namespace boot_test
