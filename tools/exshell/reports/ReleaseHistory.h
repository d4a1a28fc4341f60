// The release history of a published tree, for `exshell releases` and the release page: per
// channel, the releases its version folders serve and the earlier packages they still hold, with
// the reports of each release counted beside them. Read-only; any thread.
#pragma once

#include <string>
#include <vector>

#include "exshell/reports/ReportStore.h"

namespace exshell {

struct Release {
    std::string channel;     // "" for a tree without channels
    std::string version;     // the version folder
    long long serial = -1;   // the descriptor's "serial", -1 when it has none
    long long time = 0;      // when it was published (Unix seconds of the descriptor's or package's file)
    int rollout = -1;        // the descriptor's "rollout" percent, -1 when it has none (all devices)
    int minShell = 0;        // the descriptor's "min_shell": signed apps below it do not take it
    std::string descriptor;  // the descriptor's file name; "" for an earlier package
    std::string zip, md5, sha256;
    std::string filesSha256;  // the script tree's manifest digest ("files_sha256"), "" without one
    bool current = false;     // the folder's descriptor names it
    long long installs = 0, rollbacks = 0, refusals = 0, offline = 0;
};

// Reads `publicDir`: a folder whose descriptor (a JSON file the device reads as one) sits
// directly inside is a version folder of the tree without channels; otherwise its subfolders
// with a descriptor are that channel's version folders. Releases come newest first within each
// channel. False with the reason in `why` (may be null) when the folder cannot be read.
bool ReadReleases(const std::string& publicDir, std::vector<Release>* out, std::string* why);

// Adds the counted reports to the releases of their digest (and channel, when the report names
// one): a package's MD5, or the manifest digest of its script tree for a tree installed by the file.
void AddCounts(const std::vector<ReportStore::Count>& counts, std::vector<Release>* releases);

// The history as one JSON object: {"releases": [...], "timeline": [...]} (see docs/deploying.md).
std::string ReleasesJson(const std::vector<Release>& releases,
                         const std::vector<ReportStore::Point>& timeline);
// The history as text, one block per channel, one line per release.
std::string ReleasesText(const std::vector<Release>& releases, bool withReports);

}  // namespace exshell
