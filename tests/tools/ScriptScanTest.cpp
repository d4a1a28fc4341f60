// The script scanner: what it finds of a script's bridge commands, module functions and engine
// bindings, what it steps over (comments, other strings, names made at run time), and how it
// words what a shell level lacks.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "exshell/FileIo.h"
#include "exshell/ScriptScan.h"
#include "kiv/ShellLevel.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Taken from kLevel, so the expected texts follow when the level is raised. It must stay above
// kNoLevel, since globals in one file are initialised in order.
const std::string kLatest = std::to_string(shell_api::kLevel);
const std::string kNoLevel = " is not offered by any shell level up to " + kLatest;

// For line "2" and the frob text below, this gives a.lua:2: bridge command "@U,frob" followed by
// kNoLevel.
std::string Unknown(const std::string& line, const std::string& what) {
    return "a.lua:" + line + ": " + what + kNoLevel;
}

TEST(ScriptScan, FindsWhatALevelLacksAndSkipsTheRest) {
    struct Case {
        const char* what;
        std::string code;
        int level;
        // The complete messages in order; empty when the scanner must stay silent.
        std::vector<std::string> expected;
    };
    const std::string frob = "bridge command \"@U,frob\"";
    const Case cases[] = {
        {"a literal message", "x = 1\nExCallC(\"@U,frob\")\n", shell_api::kLevel, {Unknown("2", frob)}},
        {"single quotes, no parentheses, more fields",
         "ExCallC '@U,frob,1,2'",
         shell_api::kLevel,
         {Unknown("1", frob)}},
        {"percent-encoded", "ExCallC(\"%40U,fr%6Fb\")", shell_api::kLevel, {Unknown("1", frob)}},
        {"a built message",
         "ExCallC(util.msg(\"@U\",\n \"frob\", x))",
         shell_api::kLevel,
         {Unknown("2", frob)}},
        {"a literal head of a joined message",
         "ExCallC(\"@U,frob,\" .. tag)",
         shell_api::kLevel,
         {Unknown("1", frob)}},
        {"a name joined at run time",
         "ExCallC(\"@U,fr\" .. \"ob\")\nExCallC(\"@U,\" .. cmd)",
         shell_api::kLevel,
         {}},
        {"a message in a variable", "local m = \"@U,frob\"\nExCallC(m)", shell_api::kLevel, {}},
        {"in a line comment",
         "-- ExCallC(\"@U,frob\") ex_audio_frob() engine.frob()\n",
         shell_api::kLevel,
         {}},
        {"in a long comment",
         "--[[ ExCallC(\"@U,frob\")\n]] --[==[ ]] engine.frob() ]==]\nengine.frob()",
         shell_api::kLevel,
         {Unknown("3", "engine binding \"engine.frob\"")}},
        {"in other strings",
         "print(\"ExCallC('@U,frob')\", 'engine.frob()', [[ex_audio_frob()]], \"\\\"ex_node_frob()\")",
         shell_api::kLevel,
         {}},
        {"after a multi-line string",
         "s = [[\n\n]] .. \"a\\\nb\"\nex_audio_frob(1)",
         shell_api::kLevel,
         {Unknown("5", "module function \"ex_audio_frob\"")}},
        {"module functions called in each form",
         "ex_node_frob(1)\ndbf_frob \"x\"\nex_audio_frob {}\nlocal f = ex_audio_other\n",
         shell_api::kLevel,
         {Unknown("1", "module function \"ex_node_frob\""), Unknown("2", "module function \"dbf_frob\""),
          Unknown("3", "module function \"ex_audio_frob\"")}},
        {"defined or reached as members",
         "function ex_audio_frob() end\nobj.ex_audio_frob()\nengine.frob = 1\na.engine.frob()\n",
         shell_api::kLevel,
         {}},
        {"an engine method",
         "engine:frob()",
         shell_api::kLevel,
         {Unknown("1", "engine binding \"engine.frob\"")}},
        {"known names",
         "ExCallC(\"@U,udid\")\nengine.newSprite(\"a\")\nex_audio_playSound(\"b\", false)",
         shell_api::kLevel,
         {}},
        {"a name from a later level",
         "ExCallC(\"@U,shell\")",
         1,
         {"a.lua:1: bridge command \"@U,shell\" needs shell level 2; the target is level 1"}},
        {"the SDK family and the app's own keys", "ExCallC(\"@T,anything\")\nExCallC(\"game,frob\")", 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The code is passed as text, and "a.lua" only goes into the messages. Comparing whole
        // vectors checks their number, order and wording at once.
        EXPECT_EQ(exshell::UnofferedLines(c.code, "a.lua", c.level), c.expected) << c.code;
    }
}

// The demo's scripts use every call form the docs show; the scanner sees each of their commands.
TEST(ScriptScan, SeesTheDemosCommands) {
    const fs::path root = fs::path(testing_support::SourceDir()) / "examples/demo/content/scripts/ex";
    std::string code;
    ASSERT_TRUE(exshell::ReadWholeFile((root / "main.lua").string(), &code));
    std::vector<std::string> commands;
    for (const exshell::ScriptUse& use : exshell::FindScriptUses(code)) {
        if (use.kind == shell_api::Kind::kCommand)
            commands.push_back(use.name);
        // Applies to each kind of use, not just commands: an empty reason means the latest level
        // offers it.
        EXPECT_EQ(exshell::UnofferedReason(use, shell_api::kLevel), "") << use.name;
    }
    // The order is that in which the scanner returns the uses, so a command added to, removed from
    // or moved within the demo's main.lua needs the same change here.
    const std::vector<std::string> expected = {"@U,ready", "@U,udid",    "@U,exitApp", "@T,pay",
                                               "@S,close", "@S,connect", "@S,send",    "@R,load",
                                               "@R,get%",  "@R,preload"};
    EXPECT_EQ(commands, expected);
}

}  // namespace
