// The script update by the file ("lua_files"): when the descriptor names a manifest of the script
// tree, a device fetches it, downloads only the files whose digest neither the installed tree, the
// last good tree nor its own store holds, assembles the new tree in the staging folder from those
// and the unchanged installed files (hard links where the file system allows, copies otherwise),
// checks every file against the manifest and swaps it in as the package install does. The installed
// tree carries its manifest inside it, so one rename puts both in place. Internal to the script
// update; main thread only.
#pragma once

#include <string>

#include "update/ExLuaSource.h"

namespace script_files {

// True when "lua_files" is on and the descriptor names a manifest with a SHA-256.
bool Applies(const ExLuaSource::Descriptor& d);
// True when "lua_files" is on and the script directory holds a tree installed by the file.
bool HoldsFiles();

// Brings the script directory to the manifest `d` names; `callback` runs once, later or at once,
// on the main thread: true when the directory holds exactly the files of that manifest.
void Update(const ExLuaSource::Descriptor& d, const ExLuaSource::Callback& callback);

// With "lua_offline", when the descriptor could not be fetched: true when the installed tree's
// manifest was verified when installed (by its signature too under a content key) and every file
// still matches it.
bool OfflineStart();

// The descriptor's turn for the update by the file: Update for a descriptor that Applies (unless,
// under a content key, it needs a newer shell). False, with nothing done, when the package's
// rules apply (a descriptor that failed among them: its offline start asks OfflineStart).
bool Takes(const ExLuaSource::Descriptor& d, const ExLuaSource::Callback& callback);

// A start that keeps the installed tree (a release for a newer shell): true when it still matches
// its manifest.
bool KeepInstalled();

// With "lua_rollback", at a start: the installed tree still on trial is replaced by the last good
// one. False when the script directory holds no tree installed by the file (the package's rules
// then apply).
bool CheckTrialAtStart();

// ExLuaSource::rollBack for a tree installed by the file.
bool RollBack(const std::string& reason);

}  // namespace script_files
