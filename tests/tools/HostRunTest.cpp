// The platform bridge in the host program: `exshell run` with its JVM and the Java stand-ins.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/Process.h"
#include "support/TestSupport.h"

namespace {

using testing_support::ExshellPath;
using testing_support::RunProcess;

// An app package whose main script is `main`, without updates.
void WriteApp(const testing_support::TempDir& app, const std::string& main) {
    // With both flags false the run needs no content server: the script written below is the one
    // that executes.
    app.write("init/init.json", R"({"lua_hot": false, "res_hot": false})");
    app.write("lua/ex/main.lua", main);
}

bool Has(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

TEST(HostBridge, ExitAppEndsTheRunAndTheDeviceIdComesFromTheCommandLine) {
    // The first case passes an id of its own. The second leaves --device-id out, which pins the id
    // the host falls back to.
    struct Case {
        std::vector<std::string> extra;
        std::string udid;
    } cases[] = {
        {{"--device-id", "dev-42"}, "dev-42"},
        {{}, "exshell-host-device"},
    };
    for (const auto& c : cases) {
        // Each case gets fresh folders, so nothing the first run stored can supply the id seen in
        // the second.
        testing_support::TempDir app, data;
        WriteApp(app,
                 "luaprint('udid ' .. ExCallC('@U,udid'))\n"
                 "luaprint('exit replied ' .. ExCallC('@U,exitApp'))\n");
        // The script ends the run long before the 60 seconds given here. A run that reaches its
        // limit exits with 124, as the alert test below expects, so exit code 0 means that exitApp
        // took effect.
        std::vector<std::string> args = {"run",    app.path(),  "--data", data.path(),
                                         "--fast", "--seconds", "60"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto r = RunProcess(ExshellPath(), args, 90);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // The closing newline is part of the search, so a longer id such as "dev-421" would not
        // pass for "dev-42".
        EXPECT_TRUE(Has(r.err, "V/PXPXHH-lua: udid " + c.udid + "\n")) << r.err;
        EXPECT_TRUE(Has(r.err, "V/PXPXHH: void Vop::ExitGame() exit call\n")) << r.err;
        // This line is printed with the value exitApp returned, so the call must come back to the
        // script and let it continue rather than end the process on the spot.
        EXPECT_TRUE(Has(r.err, "V/PXPXHH-lua: exit replied 0\n")) << r.err;
        EXPECT_TRUE(Has(r.out, "[app] exit requested")) << r.out;
    }
}

TEST(HostBridge, AnSdkRequestComesBackToTheScript) {
    testing_support::TempDir app, data;
    // ExCallLua is defined before the request goes out, so it exists whenever the answer comes.
    // Only this callback asks to exit, so a lost answer would leave the run to its time limit.
    WriteApp(app,
             "function ExCallLua(m)\n"
             "  luaprint('sdk result ' .. m)\n"
             "  ExCallC('@U,exitApp')\n"
             "end\n"
             "luaprint('sdk replied [' .. ExCallC('@T,pay,42') .. ']')\n");
    auto r = RunProcess(ExshellPath(),
                        {"run", app.path(), "--data", data.path(), "--fast", "--seconds", "60"}, 90);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "[sdk] call @lua %40T,pay,42\n")) << r.out;
    // The direct reply is empty, and the brackets make that visible. The result itself arrives
    // separately, through ExCallLua, with the leading @ still written as %40.
    EXPECT_TRUE(Has(r.err, "V/PXPXHH-lua: sdk replied []\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "V/PXPXHH-lua: sdk result %40T,pay,42\n")) << r.err;
}

// An "error" result is shown as an alert in the terminal and answered by the host's alert policy
// (here: button 0 at once); the JVM takes the stand-ins' settings from JAVA_TOOL_OPTIONS.
TEST(HostBridge, AnSdkErrorIsShownAsAnAlertAndAnswered) {
    testing_support::TempDir app, data;
    WriteApp(app, "ExCallC('@T,pay,42')\n");
    // The script never asks to exit, so the two-second limit ends this run and 124 is the expected
    // code.
    auto r = RunProcess(ExshellPath(), {"run", app.path(), "--data", data.path(), "--seconds", "2"}, 90,
                        {"JAVA_TOOL_OPTIONS=-Dexshell.sdk=error -Dexshell.alert=auto:0:0"});
    EXPECT_EQ(r.exitCode, 124) << r.err;
    EXPECT_TRUE(Has(r.out, "[alert] Error: %40T,pay,42\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "[alert] answered 0\n")) << r.out;
    EXPECT_TRUE(Has(r.err, "V/PXPXHH:  index:0\n")) << r.err;
    EXPECT_FALSE(Has(r.err, "Alert Call Back Error")) << r.err;
}

}  // namespace
