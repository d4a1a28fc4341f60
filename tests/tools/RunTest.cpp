/*
 * Checks the run command from outside: the tests fill temporary folders, start the real program
 * through RunProcess and judge it by its exit code, its log and the files it leaves. The exit
 * codes tell the outcomes apart: 2 for a bad command line, 1 for a path that is no folder, 124
 * when --seconds runs out, 0 for a run ended by SIGINT or 'quit'. Log texts are matched exactly,
 * so a change of wording in the program has to be made here too.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include <string>
#include <vector>

#include "support/Process.h"
#include "support/TestSupport.h"

namespace {

using testing_support::Count;
using testing_support::ExshellPath;
using testing_support::RunProcess;

TEST(Run, BadUsage) {
    testing_support::TempDir app;
    // The values inf, 0x10 and nan matter because strtod reads all three as numbers, so a check
    // that the text merely converts would let them through. Read as width by height, 0x720 has a
    // width of zero.
    const std::vector<std::vector<std::string>> cases = {
        {"run"},
        {"run", app.path(), "--frame-size", "1280"},
        {"run", app.path(), "--frame-size", "0x720"},
        {"run", app.path(), "--seconds", "soon"},
        {"run", app.path(), "--seconds", "inf"},
        {"run", app.path(), "--seconds", "0x10"},
        {"run", app.path(), "--tap-at", "nan"},
        {"run", app.path(), "--tap-at"},
        {"run", app.path(), "--window-less"},
        {"run", app.path(), app.path()},
    };
    for (const auto& args : cases) {
        auto r = RunProcess(ExshellPath(), args, 30);
        EXPECT_EQ(r.exitCode, 2) << args.back() << "\n" << r.err;
    }
    auto help = RunProcess(ExshellPath(), {"run", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("SIGUSR1"), std::string::npos);
}

TEST(Run, AMissingAppFolderFails) {
    testing_support::TempDir dir;
    // One path leads nowhere, the other to a plain file; both must get the same message. The
    // command line itself is well formed, so the code is 1 and not the 2 of BadUsage.
    for (const std::string& path : {dir.path() + "nope", dir.write("file", "x")}) {
        auto r = RunProcess(ExshellPath(), {"run", path, "--fast", "--seconds", "1"}, 30);
        EXPECT_EQ(r.exitCode, 1) << path;
        EXPECT_NE(r.err.find("is not a folder"), std::string::npos) << r.err;
    }
}

// An app folder without init/init.json boots like a device would and fails its first step; a
// tap restarts the loading page.
TEST(Run, AnEmptyAppFolderFailsItsFirstStepAndRetriesOnATap) {
    testing_support::TempDir app, data;
    auto r = RunProcess(
        ExshellPath(),
        {"run", app.path(), "--data", data.path(), "--fast", "--seconds", "2", "--tap-at", "1"}, 60);
    EXPECT_EQ(r.exitCode, 124) << r.err;
    EXPECT_NE(r.err.find("D/main: ExShellAppInit\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("V/PXPXHH: frame size 1280.00 720.00\n"), std::string::npos) << r.err;
    // The dashes make this a different line from the one checked above, so neither search can
    // match the other's text. It is expected once for the loading page at the start and once for
    // its restart by the tap at second 1.
    EXPECT_EQ(Count(r.err, "V/PXPXHH: ---- frame size 1280.00 720.00\n"), 2u) << r.err;
}

// A configuration file with a slip is named before the boot, which itself says nothing about it.
TEST(Run, NamesABrokenConfigurationFile) {
    testing_support::TempDir app, data;
    // Counting from zero, the comma is byte 17 and the closing brace byte 18. The parser wants
    // another name after the comma, so the warning below points at the brace.
    app.write("init/init.json", "{\"lua_hot\": false,}");
    // Valid JSON, but an array where an object is wanted, so the message differs from the one for
    // a syntax slip.
    app.write("init/flash.json", "[\"logo.png\"]");
    auto r =
        RunProcess(ExshellPath(), {"run", app.path(), "--data", data.path(), "--fast", "--seconds", "1"}, 60);
    EXPECT_EQ(r.exitCode, 124) << r.err;
    EXPECT_NE(
        r.err.find("exshell run: warning: init/init.json is not JSON: Missing a name for object member. "
                   "(at byte 18); the start will fail with error 1\n"),
        std::string::npos)
        << r.err;
    EXPECT_NE(
        r.err.find("exshell run: warning: init/flash.json is not a JSON object; the defaults are used\n"),
        std::string::npos)
        << r.err;
}

// Without --data the writable path is a folder named after the app folder, however it is given.
TEST(Run, TheDefaultDataFolderIsNamedAfterTheAppFolder) {
    testing_support::TempDir app, home;
    app.write("sub/keep", "x");
    // The path ends in a slash, so filename() alone would be empty: for /tmp/ab/ parent_path()
    // gives /tmp/ab, and filename() then gives ab.
    const std::string name = std::filesystem::path(app.path()).parent_path().filename().string();
    struct Case {
        const char* cwd;  // below the app folder
        const char* given;
    };
    // Seen from its cwd, each spelling means the app folder without containing its name, so the
    // name has to come from the resolved path.
    const Case cases[] = {{"", "."}, {"sub", ".."}, {"sub", "../"}, {"", "./"}};
    for (const Case& c : cases) {
        // Otherwise the folder made for an earlier spelling could satisfy the directory check
        // below.
        std::filesystem::remove_all(home.path() + "exshell");
        const std::string script = "cd '" + app.path() + c.cwd + "' && XDG_DATA_HOME='" + home.path() +
                                   "' exec " + testing_support::ShellWordsFor(ExshellPath()) + " run " +
                                   c.given + " --fast --seconds 1";
        auto r = RunProcess("/bin/sh", {"-c", script}, 60);
        EXPECT_EQ(r.exitCode, 124) << c.given << "\n" << r.err;
        // Named after the folder, and told apart from other folders of that name by a hash.
        const std::string line = "exshell run: data folder " + home.path() + "exshell/" + name + "-";
        const size_t at = r.err.find(line);
        ASSERT_NE(at, std::string::npos) << r.err;
        // 25 is the length of "exshell run: data folder ", so this cuts out the rest of the line,
        // hash included. With the line at 100 and its end at 160, it takes 35 characters from 125.
        const std::string folder = r.err.substr(at + 25, r.err.find('\n', at) - at - 25);
        EXPECT_TRUE(std::filesystem::is_directory(folder + "/.lua"))
            << "'" << c.given << "' in '" << c.cwd << "'";
    }
}

TEST(Run, RunsTheMainScriptOfTheAppPackage) {
    testing_support::TempDir app, data;
    app.write("init/init.json", R"({"lua_hot": false, "res_hot": false})");
    app.write("lua/ex/main.lua", "luaprint('main of the package')\n");
    auto r = RunProcess(
        ExshellPath(),
        {"run", app.path(), "--data", data.path(), "--fast", "--seconds", "1", "--frame-size", "640x480"},
        60);
    EXPECT_EQ(r.exitCode, 124) << r.err;
    EXPECT_NE(r.err.find("V/PXPXHH: frame size 640.00 480.00\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("V/PXPXHH-lua: main of the package\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("stopped after 1 seconds of game time"), std::string::npos) << r.err;
}

}  // namespace

namespace {

// Signals while it runs in real time: background, foreground, then Ctrl-C, each sent once the
// previous one has shown its effect.
TEST(Run, BackgroundForegroundAndInterrupt) {
    testing_support::TempDir app, data;
    app.write("init/init.json", R"({"lua_hot": false, "res_hot": false})");
    app.write("lua/ex/main.lua", "luaprint('running')\n");
    int stage = 0;
    auto r = RunProcess(ExshellPath(), {"run", app.path(), "--data", data.path(), "--seconds", "30"}, 60, {},
                        [&stage](const testing_support::ProcessResult& sofar) {
                            const char* waits[] = {"V/PXPXHH-lua: running\n", "entering the background\n",
                                                   "entering the foreground\n"};
                            const int signals[] = {SIGUSR1, SIGUSR1, SIGINT};
                            // Both arrays are indexed by stage, so the bound is tested first.
                            // SIGUSR1 is sent twice because it switches to and fro: the first
                            // sends the game to the background, the second brings it back.
                            if (stage < 3 && sofar.err.find(waits[stage]) != std::string::npos)
                                return signals[stage++];
                            return 0;
                        });
    // Three means each awaited text turned up. Exit code 0 then shows that SIGINT ended the run,
    // as reaching --seconds would give 124.
    EXPECT_EQ(stage, 3) << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace

namespace {

// Lines on standard input that come together are all carried out, in the order they came; what
// comes after 'quit' is not.
TEST(Run, ControlLinesOnStandardInputTakeEffectInOrder) {
    testing_support::TempDir app, data, out;
    app.write("init/init.json", R"({"lua_hot": false, "res_hot": false})");
    app.write("lua/ex/main.lua", "luaprint('running')\n");
    const std::string events = out.path() + "events.jsonl";
    auto r =
        RunProcess(ExshellPath(), {"run", app.path(), "--data", data.path(), "--fast", "--events", events},
                   90, {}, {}, "background\nforeground\nbackground\nnot-a-command\nquit\nforeground\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string bg = "exshell run: entering the background\n",
                      fg = "exshell run: entering the foreground\n";
    const size_t first = r.err.find(bg);
    // Each search starts where the previous one matched and a miss is passed on, so third is valid
    // only if the lines came as background, foreground, background.
    const size_t second = first == std::string::npos ? first : r.err.find(fg, first);
    const size_t third = second == std::string::npos ? second : r.err.find(bg, second);
    EXPECT_NE(third, std::string::npos) << r.err;
    EXPECT_EQ(Count(r.err, bg), 2u) << r.err;
    // One, not two: the foreground line after 'quit' was dropped.
    EXPECT_EQ(Count(r.err, fg), 1u) << r.err;
    EXPECT_NE(r.err.find("exshell run: unknown command 'not-a-command'"), std::string::npos) << r.err;
    EXPECT_NE(out.read("events.jsonl").find(R"("event":"exit","status":0,"reason":"stopped"})"),
              std::string::npos)
        << out.read("events.jsonl");
}

}  // namespace
