// Whole starts without the content server, with "lua_offline" on and off: the kept script package
// and the kept resource directories stand in when the descriptor or the catalogue cannot be
// fetched or its signature is missing; and a "quit" restart that brings a new script package
// forgets the modules the old scripts loaded. Content is published (and signed) by the host
// program's publisher and served by a real loopback server.
#include <gtest/gtest.h>

#include <filesystem>
#include <lua.hpp>
#include <string>

#include "BootFixture.h"
#include "bridge/ExLuaC.h"
#include "exshell/KeyFile.h"
#include "exshell/Publisher.h"
#include "platform/files/Files.h"
#include "platform/http/HttpClient.h"
#include "platform/scene/Label.h"
#include "platform/script/ScriptEngine.h"
#include "support/Frames.h"
#include "support/HttpTestServer.h"
#include "support/hooks/TestHooks.h"
#include "update/ExResource.h"

namespace fs = std::filesystem;

namespace boot_test {
namespace {

using testing_support::HttpFault;

const char kScriptOffline[] = "offline start with the kept script package ";
const char kResourceOffline[] = "offline start with the kept resource directories under ";

class OfflineStart : public ContentBootTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ContentBootTest::SetUp());
        writeLoadingFlash();
        ASSERT_NO_FATAL_FAILURE(makeKeyPair("content.key", &publicKey));
        writeUiProject();
    }
    // Publishes `main` (and ex/part.lua as `part`), signed when `sign` is set.
    void publish(const std::string& main, bool sign, const std::string& part = "return 'part'\n") {
        project.write("scripts/ex/main.lua", main);
        project.write("scripts/ex/part.lua", part);
        exshell::PublishOptions options = publishing();
        options.signKey = sign ? keys.path() + "content.key" : "";
        options.allowUnsigned = !sign;
        publishWith(options);
    }
    void writeOfflineInit(bool offline, bool withKey) {
        writeInit(R"({"url": ")" + server.url() +
                  R"(", "version": "1", "lua_hot": true, "res_hot": true, "lua_config": "lua_config.json",
                      "res_config": "res_config.json", "lua_offline": )" +
                  (offline ? "true" : "false") +
                  (withKey ? R"(, "content_pubkey": ")" + publicKey + "\"" : std::string()) + "}");
    }

    // A start as after a launch of the process: true when the main script ran, false when the
    // page shows an error.
    bool start() {
        drainRequests();
        host::TestHooks::ResetResourceCatalogue();
        host::Files::Get().resetSearchPaths();
        freshEngine();
        log.clear();
        return launchToEnd();
    }

    // The scripts' check and download of game 0's directories, to the end.
    void loadResources() {
        std::string result;
        ExResource::Get()->preload([&](std::string text) {
            if (text == "ok" || text == "error")
                result = text;
        });
        ASSERT_TRUE(testing_support::PumpUntil([&] { return !result.empty(); }, 20));
        ASSERT_EQ(result, "ok");
        ExResource::Get()->tryLoadGame(0);
        ASSERT_TRUE(
            testing_support::PumpUntil([] { return ExResource::Get()->getGamePercent(0) == 100; }, 20));
        ASSERT_TRUE(fs::exists(data.path() + ".res/ui/version"));
    }
    int linesStarting(const std::string& text) const {
        int n = 0;
        for (const std::string& line : log.texts())
            n += line.rfind(text, 0) == 0;
        return n;
    }

    std::string publicKey;
};

const char kCountingMain[] = "boots = (boots or 0) + 1\n";

// Resource updates on: what cannot be fetched, with the switch on and off. With it on the start
// goes on with what the device keeps, one line for each step that stood in, and the downloaded
// resources stay on the search path.
TEST_F(OfflineStart, WithResourcesOnTheKeptContentStartsWhenTheServerCannotBeReached) {
    struct Case {
        const char* what;
        bool sign;
        const char* unreachable;  // the file answered with a 404, or null: the server is down
        bool offline;
        const char* fails;      // the page's error, or null: the start goes on
        bool scriptsStandIn;    // the kept script package stood in
        bool resourcesStandIn;  // the kept resource directories stood in
        bool loaded = true;     // the directories were downloaded by the start before
    } cases[] = {
        {"server down", false, nullptr, true, nullptr, true, true},
        {"server down, switch off", false, nullptr, false, "Failed: 2", false, false},
        {"catalogue missing", false, "/1/res_config.json", true, nullptr, false, true},
        {"catalogue missing, no directory kept", false, "/1/res_config.json", true, "Failed: 3", false, false,
         false},
        {"catalogue missing, switch off", false, "/1/res_config.json", false, "Failed: 3", false, false},
        {"descriptor's signature missing", true, "/1/lua_config.json.sig", true, nullptr, true, false},
        {"descriptor's signature missing, switch off", true, "/1/lua_config.json.sig", false, "Failed: 2",
         false, false},
        {"catalogue's signature missing", true, "/1/res_config.json.sig", true, nullptr, false, true},
        {"catalogue's signature missing, switch off", true, "/1/res_config.json.sig", false, "Failed: 3",
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The old script folder of the case before may still be going in the background.
        host::Files::Get().waitForRemovals();
        fs::remove_all(data.path());
        fs::create_directories(data.path());
        ASSERT_TRUE(server.start());
        server.clearFaults();
        publish(kCountingMain, c.sign);
        writeOfflineInit(c.offline, c.sign);
        ASSERT_TRUE(start()) << failure();
        if (c.loaded)
            loadResources();

        if (c.unreachable)
            server.setFault(c.unreachable, HttpFault::NotFound());
        else
            server.stop();
        const bool started = start();
        EXPECT_EQ(started, c.fails == nullptr) << failure();
        if (c.fails) {
            EXPECT_EQ(failure(), c.fails);
        }
        EXPECT_EQ(linesStarting(kScriptOffline), c.scriptsStandIn ? 1 : 0);
        EXPECT_EQ(linesStarting(kResourceOffline), c.resourcesStandIn ? 1 : 0);
        if (started) {
            EXPECT_EQ(host::Files::Get().fullPath("ui/logo.png"), data.path() + ".res/ui/logo.png");
        }
    }
}

// "@U","quit" in the same Lua state: a restart that installs another package forgets the modules
// the old scripts loaded, so the new main script gets the new package's own; a restart with the
// same package keeps them, as before.
TEST_F(OfflineStart, ARestartWithANewPackageForgetsTheOldScriptsModules) {
    const char main[] = "boots = (boots or 0) + 1\npart = require('ex.part')\n";
    publish(main, false, "loads = (loads or 0) + 1\nreturn 'old part'\n");
    writeOfflineInit(false, false);
    host::ScriptEngine::Get()->executeString("loads = nil");
    ASSERT_TRUE(start()) << failure();
    ASSERT_EQ(global("part"), "old part");
    ASSERT_EQ(global("loads"), "1");

    auto restart = [&] {
        const int before = boots();
        log.clear();
        EXPECT_EQ(ExLuaC::OnLuaUtilCall({"@U", "quit"}), "0");
        EXPECT_TRUE(testing_support::PumpUntil([&] { return boots() > before; }, 20)) << failure();
    };
    restart();
    EXPECT_EQ(global("part"), "old part");
    EXPECT_EQ(global("loads"), "1") << "a restart with the same scripts loaded the module again";

    publish(main, false, "loads = (loads or 0) + 1\nreturn 'new part'\n");
    restart();
    EXPECT_EQ(global("part"), "new part") << "the new main script got the old package's module";
    EXPECT_EQ(global("loads"), "2");
}

}  // namespace
}  // namespace boot_test
