// Turns a content project into the tree a content server serves: the script package and its
// descriptor, the resource catalogue and per resource directory its "version", "lists" and files.
// The project format and the output layout are described in docs/content-server.md.
// Plain file work on the calling thread; nothing is shared.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace exshell {

struct PublishOptions {
    std::string projectFile;  // the content project's JSON file
    std::string outDir;       // the served folder; VERSION/ goes below it
    std::string url;          // the server's base address as devices reach it ("url" in init.json)
    bool encrypt = false;     // encrypt the scripts even if the project does not ask for it
    std::string key;          // key for encrypted scripts; empty: the build's key
    std::string signKey;      // private key file of `exshell keygen`; empty: publish unsigned
    bool dryRun = false;      // plan only: read the project and the old tree, write nothing
    bool prune = false;       // remove files of VERSION/ that this project no longer publishes
    bool strict = false;      // refuse when there is any warning (for CI)
    int minShell = 0;         // the shell level the release needs ("min_shell"); 0: none named
    // Scripts naming a command, module function or engine binding the target level (minShell,
    // else this shell's) lacks are refused unless allowUnknown; then each is a warning.
    bool allowUnknown = false;
    // A tree with ".sig" files is refused unsigned unless allowUnsigned, and signed with a key its
    // ".sig" files do not verify with unless newKey.
    bool allowUnsigned = false;
    bool newKey = false;
    // The channel to publish into (DIR/CHANNEL/VERSION/); empty: DIR/VERSION/ as without channels.
    std::string channel;
    // 0 to 100: a staged rollout to that percentage, keeping the release the folder serves now as
    // the "previous" a device outside it takes; -1: none.
    int rollout = -1;
    // Signed trees only: "expires" this many seconds after `now` in every signed file (0: none),
    // and the time of the publish in seconds since 1970 (0: the system clock).
    long long expiresIn = 0;
    long long now = 0;
    // Called on the calling thread with the bytes read, hashed or written so far; may be empty.
    std::function<void(uint64_t bytes)> progress;
};

// What publishing does to one resource directory, against the "lists" already in the output.
struct DirectoryPlan {
    std::string name;
    int oldVersion = 0;  // 0 when the output holds no readable "lists" for it
    int version = 0;
    size_t files = 0;
    std::vector<std::string> added, changed, removed;  // file names, sorted
    bool isChanged() const {
        return version != oldVersion || !added.empty() || !changed.empty() || !removed.empty();
    }
};

struct PublishReport {
    std::string outDir;  // DIR/VERSION, as given
    bool dryRun = false;
    bool pruned = false;  // stale files are removed (in a dry run: would be), not only listed

    bool haveScripts = false;
    std::string package, descriptor;  // file names below outDir
    std::string oldMd5, md5;          // the package digests; oldMd5 empty without an old descriptor
    size_t scripts = 0, packageBytes = 0;

    bool haveResources = false;
    std::string catalogue, resourceURL;
    std::vector<DirectoryPlan> directories;

    // Paths relative to outDir, "/"-separated, sorted. In a dry run: what would be done.
    std::vector<std::string> written;  // new or different bytes
    std::vector<std::string> kept;     // the same bytes were there already: not rewritten
    std::vector<std::string> stale;    // in the tree but not published; removed when pruned

    std::string signedWith;  // the public key (base64) signed with; empty when unsigned
    std::string release;     // with a rollout: the release's name in its "rollout" member

    std::vector<std::string> warnings;  // things a device would do differently than expected
    std::string error;                  // why nothing was published
};

// Validates the whole project first and writes only when it is sound. False with report->error
// set (naming the file at fault) when the project is refused.
bool Publish(const PublishOptions& options, PublishReport* report);

// Re-stamps every signed file of the published tree `tree` (DIR/VERSION): each directory's files
// table, the catalogue `catalogueName` and the descriptor `descriptorName` (either may be "" when
// the tree has none), in that order, so each binds the new bytes below it. Every one gets the serial
// one above both `above` and the tree's highest, and "expires" `expiresIn` seconds after `now`
// (0: a present "expires" is dropped), and is signed again with `secretKey` (raw). For a tree
// copied over another, pass the highest serial the other served as `above`: devices that followed
// it then take the copy as newer. False with `why` set when a file cannot be read or written.
bool StampTree(const std::string& tree, const std::string& descriptorName, const std::string& catalogueName,
               const std::string& secretKey, long long above, long long expiresIn, long long now,
               std::string* why);
// The highest "serial" among the signed files of `tree` (0 when none has one).
long long TreeSerial(const std::string& tree);
// Parses a duration for --expires: a whole number followed by s, m, h, d or w. False for
// anything else, 0 or more than 100 years.
bool ParseDuration(const std::string& text, long long* seconds);

// The report as people read it, one line each, and as one JSON document (keys in
// docs/command-line.md) for a publish that returned `ok`.
std::vector<std::string> ReportText(const PublishReport& report);
std::string ReportJson(const PublishReport& report, bool ok);

}  // namespace exshell
