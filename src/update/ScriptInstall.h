// The staged install of a script package: where it stages its work beside the script directory,
// the swap that puts a whole package in place, and the keeping of the package. Internal to the
// script package update; main thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace host {
class ZipReader;
}

namespace script_package {

// The folder part of `path`, ending in "/" ("." when there is none).
std::string FolderOf(const std::string& path);

// Where an install stages its work, beside the script directory: everything that is not yet
// installed lives under one folder, so one removal leaves nothing stale behind.
struct Layout {
    explicit Layout(const std::string& dir);
    std::string live;      // the script directory without its "/"
    std::string stage;     // the staging folder
    std::string scripts;   // the new script directory while it is unpacked
    std::string old;       // the previous script directory during the swap
    std::string removing;  // the start of the names it has while a worker thread removes it
    std::string package;   // the package to keep, until the swap is done
    std::string good;      // the last good package ("lua_rollback")
    std::string state;     // what the safe-update switches remember
    std::string manifest;  // what the unpacked folder holds ("lua_keep_unpacked")
};

struct Outcome {
    bool installed = false;
    bool kept = false;
};

// ExLuaSource::InstallStaged with a step that runs between the swap and the keeping of the package.
// With a `manifestDigest`, the installed folder gets a manifest for the package of that digest.
// With a `packageFile` the package to keep is copied from that file rather than from `package`.
Outcome Install(host::ZipReader* archive, const std::string& dir, const std::string& keptPath,
                const char* package, size_t packageSize, const std::function<void()>& beforeKeep = nullptr,
                const std::string& manifestDigest = "", const std::string& packageFile = "");

// The package is held in memory; installs it into the script directory of the update settings,
// keeping it as their kept package when `keep` is set, and with "lua_keep_unpacked" writing the
// folder's manifest.
Outcome InstallBytes(const void* data, size_t size, bool keep,
                     const std::function<void()>& beforeKeep = nullptr);

// A downloaded package of `digest` in the file at `path`, read from there as it is unpacked and
// kept; installs it into the script directory of the update settings as InstallBytes with `keep`.
Outcome InstallDownloaded(const std::string& path, const std::string& digest,
                          const std::function<void()>& beforeKeep = nullptr);

// The package of `digest` is the file at `path`, read from there as it is unpacked; installs it
// into the script directory of the update settings without keeping it, and with
// "lua_keep_unpacked" writing the folder's manifest.
Outcome InstallFile(const std::string& path, const std::string& digest);

// A start's install of the kept package of `digest`. With "lua_keep_unpacked" a script folder that
// still matches its manifest for that package is kept, and nothing is written; otherwise it is
// InstallFile of the kept package. True when the script directory holds the package.
bool InstallKept(const std::string& digest);

}  // namespace script_package
