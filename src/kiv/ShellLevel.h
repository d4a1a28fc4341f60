// The shell's native API level and the one table of what each level offers the scripts: the
// bridge commands ("@U", "@S", "@R", "@T"), the module functions (ex_audio_*, ex_node_*, dbf_*) and
// the engine.* bindings. A content release names the lowest level it needs ("min_shell"), and
// `exshell check` / `exshell publish` read its scripts against this table, so a script never
// reaches a shell that lacks what it calls.
//
// The rule: whenever a command, a reply, a module function or an engine binding is added or
// changed, kLevel goes up by one, and each added or changed entry below gets the new level as its
// `since` (a changed reply moves its command's `since` up, so scripts that rely on the new reply
// are held to the new level). Nothing is ever removed from the table. Level 1 is everything the
// shell had before the level existed.
//
// It lives at the bottom of the core so the update flow, which compares the level against a
// release's "min_shell", and the tools can read it. Pure data, any thread.
#pragma once

#include <cstddef>
#include <string>

namespace shell_api {

// 1: the shell as it was; 2: "@U","shell" answers the level; 3: "@U","channel" answers and
// switches the content channel, and a release's "rollout" is honoured.
constexpr int kLevel = 3;
// The first level that honours a descriptor's or catalogue's "rollout"; a lower shell takes the
// release at any percentage.
constexpr int kRolloutLevel = 3;

enum class Kind {
    kCommand,         // a bridge command, named "FAMILY,COMMAND" ("@U,md5-file")
    kModuleFunction,  // a global function ("ex_audio_playSound")
    kEngineBinding,   // a member of the global table "engine" ("newSprite")
};

struct Entry {
    Kind kind;
    const char* name;
    int since;  // the first level that has it
};

// The table, in a fixed order; `count` (not null) gets its length.
const Entry* Entries(size_t* count);

// The entry of that kind and name, or null when no level has it.
const Entry* Find(Kind kind, const std::string& name);

// "@T" passes every command on to the SDK channel unread, so any name counts as offered there.
constexpr char kForwardedFamily[] = "@T";

// The command families the table covers ("@U", "@S", "@R", "@T"); other keys are the app's own.
bool IsFamily(const std::string& key);

// True when a shell at `level` has the entry of that kind and name.
bool Offers(int level, Kind kind, const std::string& name);

}  // namespace shell_api
