#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "DemoSite.h"

namespace fs = std::filesystem;

namespace {

// The demo as scripts/demo.sh runs it: its content project published and served on loopback,
// the game server beside it, and the app package run by the host program.
TEST(Demo, RunsFromBootToExit) {
    demo_test::DemoSite site;
    ASSERT_NO_FATAL_FAILURE(site.prepare());
    auto r = site.run();
    const std::string& log = r.err;
    EXPECT_EQ(r.exitCode, 0) << "the demo leaves through \"@U\",\"exitApp\"\n" << log;
    for (const char* line : {
             "V/PXPXHH: frame size 1280.00 720.00\n", "V/PXPXHH: ---- frame size 1280.00 720.00\n",
                 "V/PXPXHH-lua: demo: main script running\n", "V/PXPXHH-lua: demo: device id demo-device\n",
                 "V/PXPXHH-lua: demo: resource check ok\n", "V/PXPXHH-lua: demo: game 1 download 100%\n",
                 "V/PXPXHH-lua: demo: sprite common/hero.png shown\n",
                 "V/PXPXHH-lua: demo: sound common/beep.wav started as 0\n",
                 "V/PXPXHH-lua: demo: own key replied DEFAULT\n", "V/PXPXHH-lua: demo: event @O callback\n",
#if EXSHELL_HAVE_GAMESERVER
                 "V/PXPXHH-lua: demo: game server answered hello, server\n",
#endif
                 "V/PXPXHH-lua: demo: SDK request replied ''\n", "V/PXPXHH-lua: demo: SDK answered 42\n",
                 "V/PXPXHH-lua: demo: done\n",
         }) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    // The scripts came from the content server: the app package has none.
    EXPECT_TRUE(fs::exists(site.dir() + "data/.lua/ex/main.lua"));
    EXPECT_TRUE(fs::exists(site.dir() + "data/.res/level1/tiles.png"));
}

}  // namespace
