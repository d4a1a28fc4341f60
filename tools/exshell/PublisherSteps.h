// The steps of Publish(), for the files that carry them out: reading the project and the old tree
// (PublisherRead.cpp), planning the package and the directories (PublisherPlan.cpp), writing and
// pruning the tree (PublisherWrite.cpp) and the report (PublisherReport.cpp). Internal to the
// publisher, with Publisher.h's contract: plain file work on the calling thread; every step that
// can refuse returns false with the reason in the error text it is given.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "exshell/Publisher.h"
#include "update/ContentFormat.h"

namespace exshell::publish_steps {

// A file to publish. Scripts and scrambled pictures are held as served (`bytes`); every other
// resource file stays where it is (`source`) and is copied by streaming, so memory stays flat in
// the file's size.
struct FileEntry {
    std::string name;    // relative, "/"-separated
    std::string bytes;   // as served, when held
    std::string source;  // the project's file, when not held
    uint64_t size = 0;   // as served
    std::string md5;
};

struct Directory {
    DirectoryPlan plan;  // its name, versions and changes
    std::vector<FileEntry> files;
};

struct Plan {
    std::string version;
    std::string packageName, descriptorName;  // packageName carries the package's digest
    std::string oldMd5;                       // from the descriptor in the output, if any
    std::vector<FileEntry> scripts;           // files only; folders are derived
    std::string packageBytes, packageMd5;
    unsigned long long packageUnpacked = 0;  // what the package's files hold in all
    bool haveScripts = false;
    // The script tree by the file: its store (names below DIR/VERSION and bytes), its manifest, and
    // the descriptor's members naming them.
    std::vector<std::pair<std::string, std::string>> storeFiles;
    std::string manifestName, manifestBytes;
    content_format::FilesMembers files;
    std::string catalogueName;
    int parallel = 0;  // the catalogue's "parallel"; 0 leaves it out
    std::vector<Directory> directories;
    std::vector<std::vector<std::string>> games;
    bool haveResources = false;
    std::string secretKey;  // raw; empty when publishing unsigned
    int minShell = 0;       // "min_shell" of the descriptor and the catalogue; 0 leaves it out
    // The folder of DIR/VERSION the resource directories go into: "res", or with a rollout a
    // folder of the release's own, so the previous release's directories stay as they are.
    std::string resFolder = "res";
    // With a rollout (percent 0 to 100; -1 none): the release's name and the previous descriptor and
    // catalogue, as a device outside the rollout reads them.
    int rolloutPercent = -1;
    std::string release, previousDescriptor, previousCatalogue;
    // Signed only: the highest serial the tree held before, and the "expires" every signed file
    // gets ("" for none).
    long long treeSerial = 0;
    std::string expires;
};

// The name of a release in its "rollout" member: 16 hex digits of the MD5 of the package's digest
// and each resource directory's name and version, so the same content keeps its name (and every
// device its side) and other content draws again.
std::string ReleaseName(const std::string& packageMd5, const std::vector<std::pair<std::string, int>>& dirs);

// The previous release a rollout keeps, from the file the folder serves now (`current`): the file
// itself, or, when it is itself rolled out to less than 100 %, the previous one it carries.
bool PreviousOf(const std::string& current, std::string* previous);
// The descriptor `descriptor` with its "catalogue_sha256" moved from `from` to `to` when it names
// `from`; left as it is otherwise.
void RebindCatalogue(const std::string& from, const std::string& to, std::string* descriptor);

// Counts the bytes read, hashed and written for the progress callback.
struct Meter {
    std::function<void(uint64_t)> progress;
    uint64_t done = 0;
    void add(size_t bytes) {
        done += bytes;
        if (progress)
            progress(done);
    }
};

// Where the write steps put their files. Every file goes through Write(), which leaves a file
// with the same bytes alone (its inode and time stay, so a sync by time copies nothing) and in a
// dry run only notes what it would do.
struct Output {
    std::filesystem::path root;  // DIR/VERSION
    bool dryRun = false;
    Meter* meter = nullptr;
    PublishReport* report = nullptr;
};

// Writes `bytes` at `rel` below the output, leaving a file with the same bytes alone. False with
// the report's error set when it cannot.
bool Write(const Output& out, const std::string& rel, const std::string& bytes);

// The project file as read: its JSON, where relative folders start, and the settings every step
// shares.
struct Project {
    rapidjson::Document doc;
    std::string where;           // the project file, for error texts
    std::filesystem::path base;  // the project file's folder
    std::string url;             // without a trailing "/"
    std::string key;
    Meter* meter = nullptr;
};

// Reading: the project file, the signing key, what the output already holds.
bool ReadProject(const PublishOptions& options, Project* project, Plan* plan, PublishReport* report);
bool ReadSigningKey(const PublishOptions& options, Plan* plan, PublishReport* report);
std::string OldPackageMd5(const std::filesystem::path& path);
bool ListFiles(const Project& project, const std::filesystem::path& root, std::vector<std::string>* names,
               std::vector<std::string>* warnings, std::string* error);
const rapidjson::Value* Member(const rapidjson::Value& object, const char* key);
bool StringMember(const rapidjson::Value& object, const char* key, std::string* out, bool required,
                  const std::string& where, std::string* error);
bool PlainName(const std::string& name);

// The script tree by the file (PublisherFiles.cpp): its store and manifest planned from the
// scripts and the package, then written.
bool PlanScriptFiles(const rapidjson::Value& scripts, const std::string& where, Plan* plan,
                     std::string* error);
bool WriteScriptFiles(const Plan& plan, const Output& out);

// Planning: the script package and the resource directories, nothing written.
bool PlanScripts(const PublishOptions& options, const Project& project, Plan* plan, PublishReport* report);
bool PlanResources(const Project& project, const std::filesystem::path& out, Plan* plan,
                   PublishReport* report);

// Writing: the output checked for links, then the files, then the stale ones pruned.
bool CheckOutput(const Plan& plan, const std::filesystem::path& out, bool prune, std::string* error);
bool CheckSignedTree(const PublishOptions& options, const Plan& plan, const std::filesystem::path& out,
                     std::string* error);
std::vector<std::string> StaleNames(const Plan& plan, const std::filesystem::path& out);
// `catalogueSha256`: the signed catalogue of the same release ("" for none).
bool WriteScripts(const Plan& plan, const Output& out, const std::string& catalogueSha256 = "");
// `catalogue` (may be null) is set to the catalogue's bytes.
bool WriteResources(const Plan& plan, const Output& out, const std::string& resourceURL,
                    std::string* catalogue = nullptr);
// The bytes of a signed file: `make` with the serial of the file at `old` when that leaves its bytes
// as they are, else with the tree's next serial.
std::string Stamped(const std::filesystem::path& old, const Plan& plan,
                    const std::function<std::string(const content_format::Stamp&)>& make);
bool Prune(const std::vector<std::string>& stale, const std::filesystem::path& out, std::string* error);

// Reporting.
void FillReport(const Plan& plan, PublishReport* report);

}  // namespace exshell::publish_steps
