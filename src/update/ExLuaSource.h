// The script package update: fetches the content server's descriptor, reuses or downloads the
// package it names and installs it into the script directory through a staging folder, so that
// the directory holds either the previous package or the new one, never a mix. With "lua_rollback"
// it keeps the last good package and puts it back when a new one fails on trial; with
// "lua_offline" a start without the descriptor goes on with the kept package. Main thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "update/ContentFormat.h"

namespace host {
class ZipReader;
}

class ExLuaSource {
  public:
    using Callback = std::function<void(bool success)>;

    // What the descriptor body says: code 0 with both texts, or the failure code 1, 2, 3 or 5.
    struct Descriptor {
        int code = 0;
        std::string zip;
        std::string md5;
        std::string sha256;  // "" unless the descriptor has a text "sha256"
        int minShell = 0;    // "min_shell": the shell level the release needs
        // "size" and "unpacked": the package's bytes and what it unpacks to, taken only under a
        // content key (otherwise the ceilings bound the download and the unzip).
        unsigned long long size = 0;
        unsigned long long unpacked = 0;
        content_format::FilesMembers files;  // the script files' manifest, for "lua_files"
    };

    static ExLuaSource* Get();

    // Returns at once. `callback` (not empty) runs exactly once, later, on the main thread: true
    // when the script directory was refilled from a package with the published digest (or, for an
    // offline start, from the kept package).
    void tryUpdate(Callback callback);

    // Reads a descriptor body (null or empty allowed). Pure; any thread.
    static Descriptor ParseDescriptor(const char* data, size_t size);

    // Unpacks `archive` (null allowed: a failure) into a staging folder beside `dir` (the script
    // directory, ending in "/") and swaps it in only when every entry was written. With `package`
    // set, those bytes become the kept package at `keptPath` once the swap is done; a package
    // that cannot be kept is reported as a log line and does not fail the install. True when
    // `dir` now holds the whole archive; on false it holds what it held before.
    static bool InstallStaged(host::ZipReader* archive, const std::string& dir,
                              const std::string& keptPath = "", const char* package = nullptr,
                              size_t packageSize = 0);
    // Puts back the previous script directory when a start was killed inside the swap, and
    // removes the staging folder. Runs before anything reads the script directory.
    static void TidyInterruptedInstall(const std::string& dir);

    // With "lua_rollback": the installed package ran its main script and the game reported itself
    // ready, so it becomes the last good one. Does nothing otherwise.
    void markReady();
    // With "lua_rollback", when the installed package is on trial and a last good package exists:
    // installs the good one in its place, remembers the failed digest and logs the reason. True
    // when the scripts were replaced and the main script should run again.
    bool rollBack(const std::string& reason);
    // The digest of the package the script directory was last filled from (downloaded, kept, rolled
    // back or started offline); "" before any.
    const std::string& scriptsDigest() const;
    // The digest and the reason of the latest rollback, both empty when there was none.
    std::pair<std::string, std::string> lastRollback() const;

  private:
    ExLuaSource() = default;
    // `refused`: the body was a signed descriptor refused as stale, its lines logged; it counts as
    // none.
    void onDescriptor(const char* data, size_t size, const Callback& callback, bool refused = false);
    void onPackage(const std::string& path, size_t size, const Descriptor& d, const std::string& url,
                   const Callback& callback);
};
