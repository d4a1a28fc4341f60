#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "exshell/ContentServer.h"
#include "exshell/FileIo.h"
#include "exshell/Publisher.h"
#include "support/Process.h"
#include "support/TestSupport.h"

#if EXSHELL_HAVE_GAMESERVER
#include "GameServer.h"
#endif

namespace fs = std::filesystem;

namespace {

// The demo as scripts/demo.sh runs it: its content project published and served on loopback,
// the game server beside it, and the app package run by the host program.
TEST(Demo, RunsFromBootToExit) {
    testing_support::TempDir work;
    const std::string demo = testing_support::SourceDir() + "/examples/demo/";
    exshell::ContentServer content;
    std::string error;
    fs::create_directories(work.path() + "public");
    int port = content.start(work.path() + "public", "127.0.0.1", 0, nullptr, &error);
    ASSERT_GT(port, 0) << error;
    const std::string url = "http://127.0.0.1:" + std::to_string(port);

    exshell::PublishOptions options;
    options.projectFile = demo + "content/content.json";
    options.outDir = work.path() + "public";
    options.url = url;
    exshell::PublishReport report;
    ASSERT_TRUE(exshell::Publish(options, &report)) << report.error;

    fs::copy(demo + "app", work.path() + "app", fs::copy_options::recursive);
    std::string init;
    ASSERT_TRUE(exshell::ReadWholeFile(work.path() + "app/init/init.json", &init));
    size_t at = init.find("http://127.0.0.1:8080");
    ASSERT_NE(at, std::string::npos);
    init.replace(at, std::string("http://127.0.0.1:8080").size(), url);
    work.write("app/init/init.json", init);

#if EXSHELL_HAVE_GAMESERVER
    gameserver::GameServer server(gameserver::Options{});
    ASSERT_TRUE(server.start()) << server.errorText();
    work.write("app/ex/server.lua", "return \"" + server.address() + "\"\n");
#endif

    auto r = testing_support::RunProcess(testing_support::ExshellPath(),
                                         {"run", work.path() + "app", "--data", work.path() + "data",
                                          "--fast", "--seconds", "120", "--device-id", "demo-device"},
                                         90);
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
    EXPECT_TRUE(fs::exists(work.path() + "data/.lua/ex/main.lua"));
    EXPECT_TRUE(fs::exists(work.path() + "data/.res/level1/tiles.png"));
}

}  // namespace
