// The manifest of an unpacked script folder, for "lua_keep_unpacked": the digest of the package it
// was unpacked from and every file and folder in it with its size and the time of its last change.
// Written after an install, it lets a later start tell without reading the scripts whether the
// folder still holds that package. Internal to the script package update; main thread only.
#pragma once

#include <string>

namespace script_package {

struct Layout;

// Flushes the script folder's files and folders (the manifest vouches for them), then writes the
// manifest for the package of `digest`. False, with no manifest, when the folder cannot be listed
// or flushed, a name cannot be recorded or the write fails; the next start then rebuilds it.
bool WriteManifest(const Layout& at, const std::string& digest);

// True when the manifest names `digest` and the folder holds exactly the entries it lists, each
// with the size and time it recorded.
bool ManifestMatches(const Layout& at, const std::string& digest);

// Removes the manifest, if there is one, before anything changes the folder.
void DropManifest(const Layout& at);

}  // namespace script_package
