// The safe-update switches of init/init.json through whole starts: "lua_rollback" (a package on
// trial until "@U","ready"; the last good one back after a main-script error or a start that finds
// it still on trial) and "lua_offline" (the kept package when the descriptor cannot be fetched).
// Content is published by the host program's publisher and served by a real loopback server.
#include <gtest/gtest.h>

#include <filesystem>
#include <lua.hpp>

#include "BootFixture.h"
#include "bridge/ExLuaC.h"
#include "exshell/Publisher.h"
#include "kiv/MD5Util.h"
#include "platform/files/Files.h"
#include "platform/http/HttpClient.h"
#include "platform/scene/Label.h"
#include "platform/script/ScriptEngine.h"
#include "support/Frames.h"
#include "support/HttpTestServer.h"
#include "support/PublishedTree.h"

namespace fs = std::filesystem;

namespace boot_test {
namespace {

// Sets "version" and reports itself ready.
const char kGood[] =
    "boots = (boots or 0) + 1\nversion = 'good'\npart = require('ex.part')\nExCallC('@U,ready')\n";
const char kGoodPart[] = "return 'good part'\n";
// Loads a module of its own, then raises.
const char kBad[] = "version = 'bad'\npart = require('ex.part')\nerror('boom')\n";
const char kBadPart[] = "return 'bad part'\n";

class SafeStart : public ContentBootTest {
  protected:
    // Publishes a script package and returns its digest.
    std::string publish(const std::string& main, const std::string& part = kGoodPart) {
        project.write("scripts/ex/main.lua", main);
        project.write("scripts/ex/part.lua", part);
        project.write("content.json", R"({"version": "1", "scripts": {"folder": "scripts"}})");
        publishWith(publishing());
        std::string zip = served.read("1/" + package());
        return Kiv::MD5Util::Encode(zip.data(), static_cast<uint32_t>(zip.size()));
    }
    // The package file the served descriptor names (its name carries its digest).
    std::string package() const { return testing_support::PackageIn(served.read("1/lua_config.json")); }
    void writeSafeInit(bool rollback, bool offline) {
        writeInit(
            std::string(R"({"url": ")") + server.url() +
            R"(", "version": "1", "lua_hot": true, "res_hot": false, "lua_config": "lua_config.json", )" +
            R"("lua_rollback": )" + (rollback ? "true" : "false") + R"(, "lua_offline": )" +
            (offline ? "true" : "false") + "}");
    }

    // One start of the app as after a launch of the process, with the same writable path. Waits
    // until a main script has run or the loading page shows a failure.
    void start() {
        drainRequests();
        freshEngine();
        for (const char* name : {"version", "part", "boots"})
            setGlobal(name, nullptr);
        log.clear();
        launch();
        ASSERT_TRUE(testing_support::PumpUntil([&] { return !global("version").empty() || failed(); }, 20));
        advance(0.1);
    }
    void setGlobal(const char* name, const char* value) {
        lua_State* L = host::ScriptEngine::Get()->state();
        if (value)
            lua_pushstring(L, value);
        else
            lua_pushnil(L);
        lua_setglobal(L, name);
    }
    // The reply of an "@U" command, asked from Lua as a script would.
    std::string util(const std::string& command) {
        host::ScriptEngine::Get()->executeString("reply = ExCallC('@U," + command + "')");
        return global("reply");
    }
    // The loading page shows a step's error code.
    bool failed() const {
        const std::string text = failure();
        return text == "1" || text == "2" || text == "3";
    }
    int rollbackLines() const {
        int n = 0;
        for (const std::string& text : log.texts())
            n += text.rfind("rolled back the script package ", 0) == 0;
        return n;
    }
};

TEST_F(SafeStart, AMainScriptErrorRollsBackInTheSameStart) {
    writeSafeInit(true, false);
    const std::string good = publish(kGood);
    start();
    ASSERT_EQ(global("version"), "good");
    EXPECT_EQ(util("rollback"), "");

    const std::string bad = publish(kBad, kBadPart);
    start();
    EXPECT_EQ(global("version"), "good") << "the good package ran in the failed one's place";
    EXPECT_EQ(global("part"), "good part") << "no module of the failed package stays loaded";
    EXPECT_FALSE(failed());
    const std::string line = "rolled back the script package " + bad + ": main script error: ";
    bool found = false;
    for (const std::string& text : log.texts())
        found = found || (text.rfind(line, 0) == 0 && text.find("boom") != std::string::npos);
    EXPECT_TRUE(found) << testing::PrintToString(log.texts());
    EXPECT_EQ(rollbackLines(), 1);
    EXPECT_EQ(ExLuaC::unpackCLMsg(util("rollback")),
              (FieldList{bad, "main script error: ex/main.lua:3: boom"}));

    // The descriptor still names the failed digest: it is not installed again.
    const std::string badPackage = "/1/" + package();
    const int downloads = server.requestCount(badPackage);
    start();
    EXPECT_EQ(global("version"), "good");
    EXPECT_EQ(server.requestCount(badPackage), downloads);
    EXPECT_EQ(rollbackLines(), 0);

    // Another digest is tried again.
    publish("version = 'next'\nExCallC('@U,ready')\n");
    start();
    EXPECT_EQ(global("version"), "next");
    EXPECT_EQ(server.requestCount("/1/" + package()), 1);
    (void)good;
}

TEST_F(SafeStart, APackageStillOnTrialAtTheNextStartIsRolledBack) {
    writeSafeInit(true, false);
    publish(kGood);
    start();
    ASSERT_EQ(global("version"), "good");

    // Runs without raising but dies before it reports ready.
    const std::string trial = publish("version = 'unready'\n");
    start();
    EXPECT_EQ(global("version"), "unready");
    EXPECT_EQ(rollbackLines(), 0);

    start();
    EXPECT_EQ(global("version"), "good");
    EXPECT_TRUE(log.contains("rolled back the script package " + trial + ": not ready before restart"));
    EXPECT_EQ(ExLuaC::unpackCLMsg(util("rollback")), (FieldList{trial, "not ready before restart"}));

    // A package that reported ready is good from then on.
    const std::string ready = publish("version = 'ready'\nExCallC('@U,ready')\n");
    start();
    start();
    EXPECT_EQ(global("version"), "ready");
    EXPECT_EQ(rollbackLines(), 0);
    EXPECT_EQ(util("ready"), "");
    (void)ready;
}

TEST_F(SafeStart, WithoutRollbackOrAGoodPackageTheFailedScriptsStay) {
    struct Case {
        const char* what;
        bool rollback;
        bool goodFirst;
    } cases[] = {{"switch off", false, true}, {"first install", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The old script folder of the case before may still be going in the background.
        host::Files::Get().waitForRemovals();
        fs::remove_all(data.path());
        fs::create_directories(data.path());
        writeSafeInit(c.rollback, false);
        if (c.goodFirst) {
            publish(kGood);
            start();
            ASSERT_EQ(global("version"), "good");
        }
        publish(kBad, kBadPart);
        for (int run = 0; run < 2; ++run) {
            start();
            EXPECT_EQ(global("version"), "bad");
            EXPECT_EQ(rollbackLines(), 0);
        }
        EXPECT_EQ(util("rollback"), "");
        EXPECT_FALSE(fs::exists(data.path() + ".lua.good.zip"));
        EXPECT_EQ(fs::exists(data.path() + ".lua.state"), c.rollback);
    }
}

TEST_F(SafeStart, OfflineStartWithAVerifiedKeptPackage) {
    writeSafeInit(false, true);
    const std::string digest = publish(kGood);
    start();
    ASSERT_EQ(global("version"), "good");

    server.stop();
    start();
    EXPECT_EQ(global("version"), "good");
    EXPECT_FALSE(failed());
    EXPECT_TRUE(log.contains("offline start with the kept script package " + digest));
    EXPECT_TRUE(log.contains("Found local game.zip, compare md5 error.............1"));
}

TEST_F(SafeStart, NoOfflineStartWhenItDoesNotApply) {
    struct Case {
        const char* what;
        bool offline;
        bool kept;               // a package was installed and kept before
        const char* descriptor;  // served in place of the descriptor, or null: the server is down
        bool tamper;             // the kept package changed after it was kept
    } cases[] = {
        {"switch off", false, true, nullptr, false},
        {"no kept package", true, false, nullptr, false},
        {"a descriptor that does not parse", true, true, "{not json", false},
        {"a descriptor without members", true, true, "{}", false},
        {"a kept package that changed", true, true, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The old script folder of the case before may still be going in the background.
        host::Files::Get().waitForRemovals();
        fs::remove_all(data.path());
        fs::create_directories(data.path());
        ASSERT_TRUE(server.start());
        writeSafeInit(false, c.offline);
        if (c.kept) {
            publish(kGood);
            start();
            ASSERT_EQ(global("version"), "good");
        }
        if (c.tamper) {
            std::string kept = data.read(".lua.zip");
            kept[kept.size() / 2] ^= 1;
            data.write(".lua.zip", kept);
        }
        if (c.descriptor)
            served.write("1/lua_config.json", c.descriptor);
        else
            server.stop();
        start();
        EXPECT_EQ(failure(), "2");
        EXPECT_EQ(global("version"), "");
        for (const std::string& text : log.texts())
            EXPECT_EQ(text.find("offline start"), std::string::npos) << text;
        server.stop();
    }
}

}  // namespace
}  // namespace boot_test
