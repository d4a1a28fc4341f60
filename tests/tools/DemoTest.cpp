#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "DemoSite.h"
#include "exshell/FileIo.h"
#include "exshell/Publisher.h"
#include "support/TestSupport.h"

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

// A team that copies the demo's scripts and turns "lua_rollback" on keeps its next release: the
// main script reports it ready, so the start after it finds nothing on trial to roll back.
TEST(Demo, ANewReleaseOfItsScriptsStaysUnderRollback) {
    demo_test::DemoSite site;
    ASSERT_NO_FATAL_FAILURE(site.prepare());
    auto runs = [&site](const char* what) {
        SCOPED_TRACE(what);
        auto r = site.run();
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.err.find("V/PXPXHH-lua: demo: ready sent\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("V/PXPXHH-lua: demo: done\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("rolled back"), std::string::npos) << r.err;
    };
    // The first release, kept before the switch is on: it counts as good.
    runs("first release");

    const std::string initFile = site.dir() + "app/init/init.json";
    std::string init;
    ASSERT_TRUE(exshell::ReadWholeFile(initFile, &init));
    const size_t open = init.find('{');
    const size_t url = init.find("http://127.0.0.1:");
    ASSERT_NE(open, std::string::npos);
    ASSERT_NE(url, std::string::npos);
    const std::string address = init.substr(url, init.find('"', url) - url);
    init.insert(open + 1, R"("lua_rollback": true, )");
    std::ofstream(initFile, std::ios::binary) << init;

    // A second release of the same scripts, which goes on trial as it is installed.
    const std::string project = site.dir() + "content/";
    std::error_code ec;
    fs::copy(testing_support::SourceDir() + "/examples/demo/content", project, fs::copy_options::recursive,
             ec);
    ASSERT_FALSE(ec) << ec.message();
    std::ofstream(project + "scripts/ex/main.lua", std::ios::app) << "-- the second release\n";
    exshell::PublishOptions options;
    options.projectFile = project + "content.json";
    options.outDir = site.dir() + "public";
    options.url = address;
    exshell::PublishReport report;
    ASSERT_TRUE(exshell::Publish(options, &report)) << report.error;

    runs("second release, installed on trial");
    runs("the start after it");
    std::string installed;
    ASSERT_TRUE(exshell::ReadWholeFile(site.dir() + "data/.lua/ex/main.lua", &installed));
    EXPECT_NE(installed.find("-- the second release"), std::string::npos);
}

}  // namespace
