// What "lua_rollback" and "lua_offline" remember between starts, and the rollback to the last good
// package. Internal to the script package update; main thread only.
#pragma once

#include <string>

#include "update/ScriptInstall.h"

namespace script_package {

// What "lua_rollback" and "lua_offline" remember between starts, in a small JSON file beside the
// kept package. Written only while one of them is on.
struct SafeState {
    std::string trial;       // digest installed and not yet reported ready
    std::string refused;     // digest rolled back, not installed while the descriptor names it
    std::string rolledBack;  // digest of the latest rollback
    std::string reason;      // and why it happened
    std::string verified;    // digest of the kept package, checked against the descriptor when kept
    // Whether the kept package was also checked against a signed descriptor (its sha256) when it
    // was kept; an offline start under a content key needs it.
    bool signatureVerified = false;
    // A package checked against the descriptor as `verified` is, recorded before it is renamed into
    // place and cleared once `verified` names it, so a kill between the two still vouches for it.
    std::string keeping;
    bool keepingSignatureVerified = false;
};

// The state beside the script directory of `at`; an empty state when there is none or it cannot
// be read.
SafeState LoadState(const Layout& at);
// Writes the state; a failure is logged and the start goes on.
void SaveState(const Layout& at, const SafeState& s);

// Whether "lua_rollback" or "lua_offline" is on in the update settings.
bool SafeSwitches();

// Whether the state vouches for a kept package of `digest` (not empty) for an offline start: it was
// checked against the descriptor when it was kept, and under signed content by its signature too.
bool Vouches(const SafeState& s, const std::string& digest, bool signedContent);

// Puts the last good package in place of the one on trial (or, when none is, of the refused one
// whose rollback a kill cut short). The state that records the rollback is saved before the good
// package is renamed into place, so a kill at any moment leaves a state the next start finishes.
// False, with the state as it was, when there is no good package or it cannot be installed.
bool RollBackTrial(const Layout& at, SafeState& state, const std::string& reason);

// The digest of the package the script directory was last filled from by the update (kept,
// downloaded, rolled back or started offline); "" before any.
const std::string& FilledFrom();
void NoteFilled(const std::string& digest);

// A start's repair of what a kill left of a rollback or of keeping a package ("lua_rollback"): a
// rollback whose good package was not yet kept is finished; a kept package moved aside as the last
// good one while the new one never took its place goes back.
void FinishInterrupted(const Layout& at, SafeState& state);

}  // namespace script_package
