// Reads Lua source for what it asks of the shell: the bridge commands it sends through ExCallC,
// the module functions it calls (ex_audio_*, ex_node_*, dbf_*) and the engine.* bindings it
// touches, so `exshell check` and `exshell publish` can hold scripts against a shell level.
//
// Only names written out in the text are seen: a message passed as a literal
// (`ExCallC("@U,udid")`, `ExCallC('%40U,udid')`, `ExCallC("@U,download," .. path)`) or built by a
// call whose leading arguments are literals (`ExCallC(msg("@U", "udid"))`), a call of a module
// function by its global name, and `engine.NAME` / `engine:NAME`. Names made at run time
// (`ExCallC(text)`, `"@U," .. cmd`, `engine[name]`, a local copy of `engine`) are not. Comments
// and every other string are skipped. The source need not compile; a broken one gives what the
// scanner could read of it.
//
// Pure functions of their arguments, any thread.
#pragma once

#include <string>
#include <vector>

#include "kiv/ShellLevel.h"

namespace exshell {

struct ScriptUse {
    int line = 0;  // 1-based, of the text that names it
    shell_api::Kind kind = shell_api::Kind::kCommand;
    std::string name;  // as the level table names it: "@U,udid", "ex_audio_playSound", "newSprite"
};

// Every use in `code`, in text order. Commands are those of the shell's own families only
// (shell_api::IsFamily); an app's own keys are not the shell's business.
std::vector<ScriptUse> FindScriptUses(const std::string& code);

// Why a shell at `level` cannot serve `use` ("bridge command "@U,x" is not offered by any shell
// level up to 2"), or "" when it offers it.
std::string UnofferedReason(const ScriptUse& use, int level);

// "PATH:LINE: reason" for each use in `code` that a shell at `level` does not offer, in text order.
std::vector<std::string> UnofferedLines(const std::string& code, const std::string& path, int level);

}  // namespace exshell
