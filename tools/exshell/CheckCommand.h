// `exshell check APP`: the app package as a device reads it (init/init.json, init/flash.json and
// its pictures, the main script, what its scripts ask of the shell), every slip named by file and
// key or line. `exshell run` prints the same
// findings as warnings before it boots.
// Main thread only (pictures are decoded with the engine's image loader); nothing is kept.
#pragma once

#include <string>
#include <vector>

#include "kiv/ShellLevel.h"

namespace exshell {

struct CheckFinding {
    std::string file;     // relative to the app folder, e.g. "init/init.json"
    std::string key;      // the key at fault ("loading.image", "flashes[1]"), or "" for the whole file
    int line = 0;         // the line at fault in a script, or 0
    std::string problem;  // what is wrong, e.g. "is not JSON: Invalid value. (at byte 0)"
    std::string effect;   // what a device does because of it, or ""
    // The file cannot serve the start at all: step 1 fails with error 1.
    bool stopsStart = false;
};

// "FILE PROBLEM; EFFECT", "FILE: "KEY" PROBLEM; EFFECT" when a key is at fault, or
// "FILE:LINE: PROBLEM; EFFECT" when a line is.
std::string FindingLine(const CheckFinding& finding);

// Every finding in the app package in `appDir` (a folder), in file order. Empty when clean. The
// scripts are held against a shell at `shellLevel`.
std::vector<CheckFinding> CheckApp(const std::string& appDir, int shellLevel = shell_api::kLevel);

// Whether the start of the app in `appDir` fetches from its content server: its init/init.json
// is a JSON object that switches "lua_hot" or "res_hot" on. Reads only that file.
bool AppFetchesAtStart(const std::string& appDir);

// The nearest of `known` to `word` by edit distance (case ignored) and that distance.
std::string NearestKey(const std::string& word, const std::vector<std::string>& known, size_t* distance);

}  // namespace exshell
