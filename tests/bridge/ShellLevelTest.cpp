/*
 * Checks the table of what the shell offers to scripts, level by level, against the bridge's
 * answers and against a live Lua state. One helper collects the names the table lists at the
 * current level, the other the keys a Lua table really holds, and comparing the two sets catches a
 * difference on either side. Every test begins and ends with an engine reset, so functions
 * registered here do not reach other tests.
 */
#include <gtest/gtest.h>
#include <lua.hpp>

#include <set>
#include <string>

#include "bridge/ExLuaC.h"
#include "bridge/modules/AudioModule.h"
#include "bridge/modules/DragonBonesModule.h"
#include "bridge/modules/NodeModule.h"
#include "kiv/ShellLevel.h"
#include "platform/script/ScriptEngine.h"
#include "support/Frames.h"
#include "support/LuaRun.h"

namespace {

using testing_support::RunLua;

class ShellLevel : public ::testing::Test {
  protected:
    void SetUp() override {
        testing_support::ResetEngine();
        ExLuaC::Get()->initialize();
    }
    void TearDown() override { testing_support::ResetEngine(); }
};

// The names of one kind the table has at the current level.
std::set<std::string> TableNames(shell_api::Kind kind) {
    size_t count = 0;
    const shell_api::Entry* entries = shell_api::Entries(&count);
    std::set<std::string> names;
    for (size_t i = 0; i < count; ++i) {
        // Entries that belong to a level above the current one are left out.
        if (entries[i].kind == kind && entries[i].since <= shell_api::kLevel)
            names.insert(entries[i].name);
    }
    return names;
}

// The keys of a table the state holds, as names, for those beginning with one of `prefixes`.
std::set<std::string> KeysOf(const std::string& table, std::initializer_list<const char*> prefixes) {
    // The keys come back as one text joined by spaces, so a name containing a space would be split
    // in two. An empty table gives an empty text and thus an empty set.
    const std::string listed = RunLua("local out = {} for k in pairs(" + table +
                                      ") do out[#out + 1] = k end return table.concat(out, ' ')");
    std::set<std::string> names;
    size_t start = 0;
    while (start < listed.size()) {
        size_t end = listed.find(' ', start);
        // The last name has no space behind it and runs to the end; start then passes the size and
        // the loop stops.
        end = end == std::string::npos ? listed.size() : end;
        const std::string name = listed.substr(start, end - start);
        for (const char* p : prefixes) {
            // Searching backwards from position 0 can only match at the start, so this tests the
            // prefix. An empty prefix accepts every name.
            if (name.rfind(p, 0) == 0)
                names.insert(name);
        }
        start = end + 1;
    }
    return names;
}

TEST_F(ShellLevel, TheScriptsReadTheLevelAsText) {
    EXPECT_EQ(RunLua("return ExCallC('@U,shell')"), std::to_string(shell_api::kLevel));
    // The literal pins the level: raising kLevel fails here until this number follows.
    EXPECT_EQ(RunLua("return ExCallC('@U,shell')"), "3");
    // Extra fields change nothing; another case is another (unknown) command.
    EXPECT_EQ(RunLua("return ExCallC('@U,shell,x')"), "3");
    EXPECT_EQ(RunLua("return ExCallC('@U,SHELL')"), "");
}

// The table is what a real state registers: a function added to a module or to "engine" without
// an entry (or an entry without its function) fails here.
TEST_F(ShellLevel, TheTableNamesWhatTheStateRegisters) {
    lua_State* L = host::ScriptEngine::Get()->state();
    // The modules are registered by hand, since the fixture only initializes the bridge.
    tolua_register_audio_modle(L);
    lua_ex_node_register(L);
    lua_dragonbones_module_register(L);
    // The prefixes keep Lua's own globals out, so a module function in the table under any other
    // prefix would fail the comparison.
    EXPECT_EQ(KeysOf("_G", {"ex_audio_", "ex_node_", "dbf_"}), TableNames(shell_api::Kind::kModuleFunction));
    EXPECT_EQ(KeysOf("engine", {""}), TableNames(shell_api::Kind::kEngineBinding));
}

TEST_F(ShellLevel, EachLevelOffersItsOwnEntries) {
    using shell_api::Kind;
    // "@U" commands need an entry of their own, while "@T" accepts any command. The kind must
    // match too: "newSprite" is offered as an engine binding but not as a module function.
    struct Case {
        int level;
        Kind kind;
        const char* name;
        bool offered;
    } cases[] = {
        {1, Kind::kCommand, "@U,md5-file", true},      {1, Kind::kCommand, "@U,shell", false},
        {2, Kind::kCommand, "@U,shell", true},         {2, Kind::kCommand, "@U,nothing", false},
        {2, Kind::kCommand, "@U,channel", false},      {3, Kind::kCommand, "@U,channel", true},
        {1, Kind::kCommand, "@T,anything", true},      {0, Kind::kCommand, "@S,connect", false},
        {1, Kind::kModuleFunction, "dbf_clear", true}, {1, Kind::kModuleFunction, "dbf_nothing", false},
        {1, Kind::kEngineBinding, "newSprite", true},  {1, Kind::kModuleFunction, "newSprite", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shell_api::Offers(c.level, c.kind, c.name), c.offered) << c.level << " " << c.name;
    EXPECT_TRUE(shell_api::IsFamily("@R"));
    EXPECT_FALSE(shell_api::IsFamily("@game"));
}

}  // namespace
