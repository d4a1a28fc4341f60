/*
 * Boots the game against content that a real HTTP server on loopback hands out, and checks what
 * ends up running and which requests were made. Before each test the fixture publishes a main
 * script and a UI project. A test then writes a boot configuration pointing at the server,
 * launches, and pumps frames until the main script has counted a boot. The second test also
 * restarts the game while a request is still hanging.
 */
#include <gtest/gtest.h>

#include "BootFixture.h"
#include "bridge/ExGame.h"
#include "exshell/Publisher.h"
#include "platform/files/Files.h"
#include "platform/http/HttpClient.h"
#include "platform/scene/SceneManager.h"
#include "support/Frames.h"
#include "support/HttpTestServer.h"
#include "support/hooks/TestHooks.h"
#include "update/ExResource.h"

namespace boot_test {
namespace {

// Content published by the host program's publisher and served by a real loopback server.
class UpdateBootTest : public ContentBootTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ContentBootTest::SetUp());
        project.write("scripts/ex/main.lua",
                      "boots = (boots or 0) + 1\nluaprint('main from the server ' .. boots)\n");
        writeUiProject();
        exshell::PublishReport report;
        ASSERT_NO_FATAL_FAILURE(publishWith(publishing(), &report));
        // The "/1/" matches the version "1" that writeUpdatingInit puts in the configuration;
        // request counts are looked up by this path.
        packagePath = "/1/" + report.package;
    }
    void writeUpdatingInit(bool luaHot, bool resHot) {
        writeInit(std::string(R"({"url": ")") + server.url() + R"(", "version": "1", "lua_hot": )" +
                  (luaHot ? "true" : "false") + R"(, "res_hot": )" + (resHot ? "true" : "false") +
                  R"(, "img_enc": false, "lua_config": "lua_config.json", "res_config": "res_config.json"})");
    }

    std::string packagePath;  // the package's name carries its digest
};

TEST_F(UpdateBootTest, ScriptsAndResourcesFromTheContentServer) {
    writeUpdatingInit(true, true);
    launch();
    ASSERT_TRUE(testing_support::PumpUntil([&] { return boots() == 1; }, 20));
    EXPECT_TRUE(log.contains("main from the server 1", "PXPXHH-lua"));
    EXPECT_FALSE(hasStartLayer());
    std::vector<std::string> paths = host::Files::Get().searchPaths();
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(paths[0], app.path());
    // With both updates on, resources and scripts are found under the data directory, resources
    // first.
    EXPECT_EQ(paths[1], data.path() + ".res/");
    EXPECT_EQ(paths[2], data.path() + ".lua/");
    EXPECT_EQ(ExResource::Get()->directoryCount(), 1u);
    EXPECT_EQ(server.requestCount(packagePath), 1);
}

TEST_F(UpdateBootTest, AStepAnswerThatArrivesAfterARestartDoesNothing) {
    struct Case {
        bool luaHot, resHot;
        const char* stalled;  // the request that hangs while the restart comes
        int requests;         // how often it is made in all
    };
    // The script package update asks again; the catalogue's second start waits for the same answer.
    const Case cases[] = {{true, false, "/1/lua_config.json", 2}, {false, true, "/1/res_config.json", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stalled);
        freshEngine();
        host::TestHooks::ResetResourceCatalogue();
        server.resetCounts();
        writeUpdatingInit(c.luaHot, c.resHot);
        // Without the script update the server's main script is not fetched, so the app needs a
        // counting one of its own.
        if (!c.luaHot)
            writeCountingMain();
        // Later checks compare with this count, so runs left over from the previous case do not
        // matter.
        int before = boots();
        // Only the first request stalls; a repeated one, as in the script case, is answered at
        // once.
        server.setFault(c.stalled, testing_support::HttpFault::StallHeaders(1.0).Times(1));
        launch();
        // The restart must come after the server has seen the request, or there would be no late
        // answer to test.
        ASSERT_TRUE(testing_support::PumpUntil([&] { return server.requestCount(c.stalled) == 1; }, 10));
        host::SceneManager::Get().popToRootScene();
        ExGame::Get()->run();
        ASSERT_TRUE(testing_support::PumpUntil([&] { return boots() == before + 1; }, 20));
        // The old answer gets time to arrive and act before the boots are counted.
        drainRequests();
        advance(0.5);
        EXPECT_EQ(boots(), before + 1) << "only the new start runs the main script";
        EXPECT_EQ(server.requestCount(c.stalled), c.requests);
    }
}

}  // namespace
}  // namespace boot_test
