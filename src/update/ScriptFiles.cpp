#include "update/ScriptFiles.h"

#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "kiv/Log.h"
#include "kiv/ShellLevel.h"
#include "platform/files/Files.h"
#include "platform/zip/ZipReader.h"
#include "update/ExUtil.h"
#include "update/FieldReport.h"
#include "update/FileManifest.h"
#include "update/FreeSpace.h"
#include "update/ScriptState.h"
#include "update/Signature.h"
#include "update/UpdateSettings.h"

namespace script_files {

namespace {

using file_manifest::Entry;
using script_package::Layout;
using script_package::LoadState;
using script_package::SafeState;
using script_package::SaveState;

constexpr char kLane[] = "script-files";
// The body a download wrote to `path` (empty when it brought nothing); bounded by the download.
std::vector<uint8_t> ReadBody(const std::string& path, size_t size) {
    if (size == 0 || path.empty())
        return {};
    return host::Files::Get().readBytes(path);
}

bool Signed() {
    return !update::CurrentSettings().contentKey.empty();
}

// Beside the script directory, next to the package install's own names.
struct Paths {
    explicit Paths(const std::string& dir)
        : at(dir),
          tree(at.live + "/"),
          store(at.live + ".store/"),
          good(at.live + ".good"),
          unpacked(store + "package/") {}
    Layout at;
    std::string tree;      // the installed tree, ending in "/"
    std::string store;     // files downloaded and checked, named by their digest, until installed
    std::string good;      // the last good tree ("lua_rollback")
    std::string unpacked;  // a first install's package, unpacked as a source of files
};

struct Manifest {
    std::string bytes;
    std::string sha256;
    std::vector<Entry> entries;
};

// The manifest a tree carries inside it; false when it has none or it does not read.
bool TreeManifest(const std::string& tree, Manifest* m) {
    const std::vector<uint8_t> bytes = host::Files::Get().readBytes(tree + file_manifest::kInstalledName);
    if (bytes.empty())
        return false;
    m->bytes.assign(bytes.begin(), bytes.end());
    if (!file_manifest::ReadManifest(m->bytes.data(), m->bytes.size(), &m->entries, nullptr))
        return false;
    m->sha256 = content_signature::Sha256Hex(m->bytes.data(), m->bytes.size());
    return true;
}

bool FileMatches(const std::string& path, const Entry& e) {
    content_signature::Sha256 hash;
    uint64_t size = 0;
    const bool read = host::Files::Get().readPieces(path, [&hash, &size, &e](const uint8_t* data, size_t n) {
        size += n;
        hash.update(data, n);
        return size <= e.size;
    });
    // An empty file reads as no piece at all.
    if (!read && !(e.size == 0 && host::Files::Get().exists(path)))
        return false;
    return size == e.size && hash.finishHex() == e.sha256;
}

// True when the tree holds exactly the manifest's files, each with its size and digest.
bool TreeMatches(const std::string& tree, const Manifest& m) {
    std::vector<host::Files::Entry> listed;
    if (!host::Files::Get().listTree(tree, &listed))
        return false;
    size_t files = 0;
    for (const auto& l : listed) {
        if (!l.name.empty() && l.name.back() != '/' && l.name != file_manifest::kInstalledName)
            ++files;
    }
    if (files != m.entries.size())
        return false;
    for (const Entry& e : m.entries) {
        if (!FileMatches(tree + e.path, e)) {
            Kiv::Log::Warning(KIV_TAG, "script file %s%s does not match its manifest", tree.c_str(),
                              e.path.c_str());
            return false;
        }
    }
    return true;
}

// A second name for the file, or else a copy of it, at `to` (whose folder exists); `*linked` tells
// which.
bool Place(const std::string& from, const std::string& to, bool* linked) {
    host::Files& files = host::Files::Get();
    *linked = files.link(from, to);
    if (*linked)
        return true;
    return files.writeInPlace(to, [&files, &from](const host::Files::PieceWriter& write) {
        return files.readPieces(from, [&write](const uint8_t* data, size_t n) { return write(data, n); });
    });
}

// Moves a folder out of the way under a name of the removals the next start also finds, and
// removes it on a worker thread.
void RemoveLater(const Layout& at, const std::string& folder) {
    host::Files& files = host::Files::Get();
    if (!files.isDirectory(folder))
        return;
    static std::mt19937 random{std::random_device{}()};
    for (int attempt = 0; attempt < 4; ++attempt) {
        const std::string aside = at.removing + std::to_string(random());
        if (!files.exists(aside) && !files.isDirectory(aside) && files.rename(folder, aside)) {
            files.removeDirectoryLater(aside);
            return;
        }
    }
    files.removeDirectory(folder);
}

// Where each digest may be found on the device, best first.
using Sources = std::map<std::string, std::vector<std::string>>;

bool AddTree(const std::string& tree, Sources* sources) {
    Manifest m;
    if (!TreeManifest(tree, &m))
        return false;
    for (const Entry& e : m.entries)
        (*sources)[e.sha256].push_back(tree + e.path);
    return true;
}

// A tree a package installed has no manifest: its files are digested where they are, so the first
// update by the file fetches only what changed since that package.
void AddUnlistedTree(const std::string& tree, Sources* sources) {
    std::vector<host::Files::Entry> listed;
    if (!host::Files::Get().listTree(tree, &listed))
        return;
    for (const auto& l : listed) {
        if (l.name.empty() || l.name.back() == '/' || l.size > file_manifest::kMaxFileBytes)
            continue;
        content_signature::Sha256 hash;
        if (host::Files::Get().readPieces(tree + l.name, [&hash](const uint8_t* data, size_t n) {
                hash.update(data, n);
                return true;
            }))
            (*sources)[hash.finishHex()].push_back(tree + l.name);
    }
}

// The installed tree, the last good one and the store.
Sources LocalSources(const Paths& p) {
    Sources sources;
    std::vector<std::string> names;
    if (host::Files::Get().listDirectory(p.store, &names)) {
        for (const std::string& name : names) {
            if (file_manifest::IsSha256(name))
                sources[name].push_back(p.store + name);
        }
    }
    if (!AddTree(p.tree, &sources))
        AddUnlistedTree(p.tree, &sources);
    AddTree(p.good + "/", &sources);
    return sources;
}

enum class Built { kDone, kMissing, kFailed };

Built SwapIn(const Paths& p, bool keepOld);

// The files, then the folders, to the disk; false with `why` naming what could not be flushed.
bool Flush(const std::vector<std::string>& written, const std::set<std::string>& folders, std::string* why) {
    host::Files& files = host::Files::Get();
    if (!files.syncFiles(written, why))
        return false;
    for (const std::string& f : folders) {
        if (!files.syncDirectory(f)) {
            *why = "cannot flush " + f;
            return false;
        }
    }
    return true;
}

// Assembles the tree of `target` in the staging folder from `sources`, checks every file and
// swaps it in. kMissing, with nothing installed, lists in `missing` the files no source held
// whole. With `keepOld` the previous tree becomes the last good one.
Built Build(const Paths& p, const Manifest& target, const Sources& sources, bool keepOld,
            std::vector<Entry>* missing) {
    host::Files& files = host::Files::Get();
    const Layout& at = p.at;
    missing->clear();
    if (!files.removeDirectory(at.stage) || !files.createDirectory(at.scripts)) {
        Kiv::Log::Error(KIV_TAG, "cannot install the script files: cannot write %s", at.stage.c_str());
        return Built::kFailed;
    }
    const std::string staged = at.scripts + "/";
    // What has to reach the disk before the swap: the bytes new to it (copies, and links to the
    // store, which is not flushed) and every folder's entries. A link to an installed tree's file
    // shares data that is on the disk already.
    std::vector<std::string> written;
    std::set<std::string> folders{staged};
    for (const Entry& e : target.entries) {
        const std::string to = staged + e.path;
        bool placed = false;
        bool linked = false;
        std::string from;
        auto found = sources.find(e.sha256);
        // Each folder is made once, however many files it holds.
        if (found != sources.end() && folders.insert(script_package::FolderOf(to)).second)
            files.createDirectory(script_package::FolderOf(to));
        if (found != sources.end()) {
            for (const std::string& source : found->second) {
                if (Place(source, to, &linked) && FileMatches(to, e)) {
                    placed = true;
                    from = source;
                    break;
                }
                files.removeFile(to);
            }
        }
        if (!placed) {
            missing->push_back(e);
            continue;
        }
        if (!linked || from.compare(0, p.store.size(), p.store) == 0)
            written.push_back(to);
        for (std::string f = script_package::FolderOf(to); f.size() > staged.size();
             f = script_package::FolderOf(f.substr(0, f.size() - 1)))
            folders.insert(f);
    }
    const std::string manifest = staged + file_manifest::kInstalledName;
    if (missing->empty() && !files.writeInPlace(manifest, target.bytes.data(), target.bytes.size())) {
        Kiv::Log::Error(KIV_TAG, "cannot install the script files: cannot write %s: %s", manifest.c_str(),
                        files.lastWriteError().c_str());
        files.removeDirectory(at.stage);
        return Built::kFailed;
    }
    if (!missing->empty()) {
        files.removeDirectory(at.stage);
        return Built::kMissing;
    }
    written.push_back(manifest);
    // No package stands behind this tree: it has to outlast a power loss once it is in place.
    std::string why;
    if (!Flush(written, folders, &why)) {
        Kiv::Log::Error(KIV_TAG, "cannot install the script files: %s", why.c_str());
        files.removeDirectory(at.stage);
        return Built::kFailed;
    }
    return SwapIn(p, keepOld);
}

// The swap, as the package install makes it: the previous tree aside, the new one in. With
// `keepOld` the previous tree becomes the last good one.
Built SwapIn(const Paths& p, bool keepOld) {
    host::Files& files = host::Files::Get();
    const Layout& at = p.at;
    bool aside = false;
    if (files.isDirectory(at.live)) {
        aside = files.rename(at.live, at.old);
        if (!aside) {
            Kiv::Log::Error(KIV_TAG, "cannot install the script files: cannot write %s", p.tree.c_str());
            files.removeDirectory(at.stage);
            return Built::kFailed;
        }
    } else if (files.exists(at.live) && !files.removeFile(at.live)) {
        Kiv::Log::Error(KIV_TAG, "cannot install the script files: cannot write %s", p.tree.c_str());
        files.removeDirectory(at.stage);
        return Built::kFailed;
    }
    if (!files.rename(at.scripts, at.live)) {
        Kiv::Log::Error(KIV_TAG, "cannot install the script files: cannot write %s", p.tree.c_str());
        // Left aside, the previous tree goes back at the next start's tidy.
        if (!aside || files.rename(at.old, at.live))
            files.removeDirectory(at.stage);
        return Built::kFailed;
    }
    files.syncDirectory(script_package::FolderOf(at.live));
    if (keepOld && files.isDirectory(at.old)) {
        RemoveLater(at, p.good);
        if (!files.rename(at.old, p.good))
            RemoveLater(at, at.old);
    } else {
        RemoveLater(at, at.old);
    }
    files.removeDirectory(p.store);
    files.removeDirectory(at.stage);
    return Built::kDone;
}

// One update run: what the target is and how far its downloads have come.
struct Run {
    ExLuaSource::Descriptor d;
    ExLuaSource::Callback callback;
    Paths paths{update::CurrentSettings().luaDir};
    std::string base;
    Manifest target;
    Manifest installed;
    bool haveInstalled = false;
    Sources unpacked;  // a first install's package, by digest
    std::vector<Entry> needed;
    size_t next = 0;
    size_t inFlight = 0;
    bool failed = false;
    int round = 0;
    int parallel = 1;
};
using RunPtr = std::shared_ptr<Run>;

void Finish(const RunPtr& run, bool ok) {
    ExLuaSource::Callback callback = std::move(run->callback);
    callback(ok);
}

void Fetch(const RunPtr& run);

void Install(const RunPtr& run) {
    const update::Settings& settings = update::CurrentSettings();
    const Paths& p = run->paths;
    SafeState before = LoadState(p.at);
    SafeState state = before;
    bool keepOld = false;
    if (settings.luaRollback) {
        // The installed tree is good unless it is itself still on trial or was refused.
        keepOld = run->haveInstalled && run->installed.sha256 != before.trial &&
                  run->installed.sha256 != before.refused && run->installed.sha256 != run->target.sha256;
        // On trial from before the swap, so a kill at any later moment is found at the next start.
        state.trial = run->target.sha256;
        SaveState(p.at, state);
    }
    std::vector<Entry> missing;
    Sources sources = LocalSources(p);
    for (const auto& [sha, paths] : run->unpacked)
        sources[sha].insert(sources[sha].end(), paths.begin(), paths.end());
    const Built built = Build(p, run->target, sources, keepOld, &missing);
    if (built == Built::kMissing && run->round == 0) {
        // A file of the device that no longer matches its digest is fetched once more.
        host::Files& files = host::Files::Get();
        for (const Entry& e : missing)
            files.removeFile(p.store + e.sha256);
        if (settings.luaRollback)
            SaveState(p.at, before);
        run->round = 1;
        run->needed = missing;
        run->next = 0;
        Fetch(run);
        return;
    }
    if (built != Built::kDone) {
        for (const Entry& e : missing)
            Kiv::Log::Error(KIV_TAG, "cannot install the script files: %s%s is missing", p.tree.c_str(),
                            e.path.c_str());
        if (settings.luaRollback)
            SaveState(p.at, before);
        Finish(run, false);
        return;
    }
    Kiv::Log::Verbose(KIV_TAG, "script files %s installed", run->target.sha256.c_str());
    if (script_package::SafeSwitches()) {
        state.verified = run->target.sha256;
        state.signatureVerified = Signed();
        SaveState(p.at, state);
    }
    // A tree is known by its manifest's digest, as in its log lines; mending the installed tree
    // from the store is no install of a release.
    if (!run->haveInstalled || run->installed.sha256 != run->target.sha256)
        field_report::Record(field_report::Outcome::kInstalled, run->target.sha256, "");
    Finish(run, true);
}

// Expands the downloaded stored form at `path` into the store under its digest, from file to file
// a piece at a time, checking the size and the digest on the way. False, with a line naming the
// URL or the store file, when it is refused or cannot be written; nothing is then left under the
// store's name (the write is atomic).
bool StoreFile(const Paths& p, const Entry& e, const std::string& url, const std::string& path) {
    host::Files& files = host::Files::Get();
    enum class Fault { kNone, kRead, kRefused, kDiffers, kWrite } fault = Fault::kNone;
    std::string why;
    // Not flushed: the store is checked again as the tree is assembled, which is flushed.
    const bool stored = files.writePieces(
        p.store + e.sha256,
        [&](const host::Files::PieceWriter& write) {
            content_signature::Sha256 hash;
            file_manifest::Expander expander(e.size, [&](const void* data, size_t n) {
                hash.update(data, n);
                if (write(data, n))
                    return true;
                fault = Fault::kWrite;
                return false;
            });
            const bool read = files.readPieces(path, [&](const uint8_t* data, size_t n) {
                if (expander.feed(data, n, &why))
                    return true;
                if (fault == Fault::kNone)
                    fault = Fault::kRefused;
                return false;
            });
            if (!read) {
                if (fault == Fault::kNone)
                    fault = Fault::kRead;
                return false;
            }
            if (!expander.finish(&why)) {
                fault = Fault::kRefused;
                return false;
            }
            if (hash.finishHex() != e.sha256) {
                fault = Fault::kDiffers;
                return false;
            }
            return true;
        },
        host::Files::Durability::kAtBarrier);
    if (stored)
        return true;
    switch (fault) {
        case Fault::kRead:
            Kiv::Log::Error(KIV_TAG, "cannot read %s", path.c_str());
            break;
        case Fault::kRefused:
            content_signature::FailureLine(url, why.c_str());
            break;
        case Fault::kDiffers:
            content_signature::FailureLine(url, content_signature::kSha256Differs);
            break;
        case Fault::kNone:
        case Fault::kWrite:
            Kiv::Log::Error(KIV_TAG, "cannot write %s%s: %s", p.store.c_str(), e.sha256.c_str(),
                            files.lastWriteError().c_str());
            break;
    }
    return false;
}

void OnFile(const RunPtr& run, const Entry& e, const std::string& url, const std::string& path, size_t size) {
    --run->inFlight;
    if (run->failed) {
        Fetch(run);
        return;
    }
    if (size == 0 || path.empty()) {
        ExUtil::Get()->logFetchFailure();
        run->failed = true;
    } else if (!StoreFile(run->paths, e, url, path)) {
        run->failed = true;
    }
    Fetch(run);
}

// Keeps up to four times "parallel" downloads on their way: the lane starts a queued one as soon as
// another ends, without waiting for the frame that delivers it, and memory stays bounded by the
// window.
void Fetch(const RunPtr& run) {
    const size_t window = 4 * static_cast<size_t>(run->parallel);
    while (!run->failed && run->next < run->needed.size() && run->inFlight < window) {
        const Entry e = run->needed[run->next++];
        const std::string url = run->base + file_manifest::StoreName(e.sha256);
        ++run->inFlight;
        // The manifest gives each stored file's size: a body that runs longer is cut there.
        ExUtil::Get()->downloadToFile(
            url, run->paths.store + e.sha256 + file_manifest::kStoreSuffix + content_format::kPartialSuffix,
            [run, e, url](const std::string& path, size_t size) { OnFile(run, e, url, path, size); },
            e.stored, run->parallel > 1 ? kLane : "",
            run->parallel > 1 ? static_cast<size_t>(run->parallel) : 0);
    }
    if (run->inFlight > 0)
        return;
    if (run->failed)
        return Finish(run, false);
    if (run->next >= run->needed.size())
        Install(run);
}

// A first install with nothing on the device: the package, when the descriptor says it is fewer
// bytes than the files, unpacked as the source of the tree.
void FetchPackage(const RunPtr& run) {
    const std::string url = run->base + run->d.zip;
    const update::Settings& settings = update::CurrentSettings();
    ExUtil::Get()->downloadToFile(
        url, settings.luaZipPath + content_format::kPartialSuffix,
        [run, url](const std::string& path, size_t size) {
            if (path.empty() || size == 0) {
                ExUtil::Get()->logFetchFailure();
                return Finish(run, false);
            }
            std::string md5;
            std::string sha256;
            if (!ExUtil::FileDigests(path, &md5, Signed() ? &sha256 : nullptr) || md5 != run->d.md5 ||
                (Signed() && sha256 != run->d.sha256)) {
                content_signature::FailureLine(url,
                                               Signed() ? content_signature::kSha256Differs : "md5 differs");
                return Finish(run, false);
            }
            const Paths& p = run->paths;
            std::unique_ptr<host::ZipReader> archive = host::ZipReader::OpenFile(path);
            if (ExUtil::Get()->unzip(archive.get(), p.unpacked, p.tree)) {
                Finish(run, false);
                return;
            }
            for (const Entry& e : run->target.entries)
                run->unpacked[e.sha256].push_back(p.unpacked + e.path);
            std::vector<Entry> missing;
            run->round = 1;
            // The unpacked package is the only source; a file it lacks (an empty one, which an
            // unpacking skips) is fetched by itself.
            const Built built = Build(p, run->target, run->unpacked, false, &missing);
            if (built == Built::kDone) {
                if (script_package::SafeSwitches()) {
                    SafeState state = LoadState(p.at);
                    state.verified = run->target.sha256;
                    state.signatureVerified = Signed();
                    SaveState(p.at, state);
                }
                return Finish(run, true);
            }
            if (built == Built::kFailed)
                return Finish(run, false);
            run->needed = missing;
            run->next = 0;
            Fetch(run);
        });
}

bool EmptyDevice(const Paths& p) {
    std::vector<host::Files::Entry> listed;
    host::Files& files = host::Files::Get();
    if (files.isDirectory(p.good) || (files.listTree(p.tree, &listed) && !listed.empty()))
        return false;
    return true;
}

void Plan(const RunPtr& run) {
    const Paths& p = run->paths;
    host::Files& files = host::Files::Get();
    files.createDirectory(p.store);
    const Sources sources = LocalSources(p);
    run->needed.clear();
    uint64_t total = 0;
    uint64_t stored = 0;
    for (const Entry& e : run->target.entries) {
        total += e.size;
        if (!sources.count(e.sha256)) {
            run->needed.push_back(e);
            stored += e.stored;
        }
    }
    // Room for a whole copy of the tree: links may not be allowed.
    if (free_space::Room room = free_space::Check(total + stored); !room.enough) {
        free_space::Report(p.tree, room);
        return Finish(run, false);
    }
    const auto& f = run->d.files;
    if (EmptyDevice(p) && f.zipSize > 0 && f.zipSize < f.filesSize && !run->d.zip.empty()) {
        Kiv::Log::Verbose(KIV_TAG,
                          "script files: the package (%llu bytes) is fewer bytes than the files (%llu)",
                          f.zipSize, f.filesSize);
        return FetchPackage(run);
    }
    Kiv::Log::Verbose(KIV_TAG, "script files %s: %zu of %zu files to fetch", run->target.sha256.c_str(),
                      run->needed.size(), run->target.entries.size());
    Fetch(run);
}

void OnManifest(const RunPtr& run, const std::string& url, const char* data, size_t size) {
    if (size == 0) {
        ExUtil::Get()->logFetchFailure();
        return Finish(run, false);
    }
    if (content_signature::Sha256Hex(data, size) != run->d.files.sha256) {
        content_signature::FailureLine(url, content_signature::kSha256Differs);
        return Finish(run, false);
    }
    std::string why;
    run->target.bytes.assign(data, size);
    run->target.sha256 = run->d.files.sha256;
    if (!file_manifest::ReadManifest(data, size, &run->target.entries, &why)) {
        Kiv::Log::Error(KIV_TAG, "%s: %s", url.c_str(), why.c_str());
        return Finish(run, false);
    }
    Plan(run);
}

void RecordVerified(const Layout& at, const std::string& sha256) {
    if (!script_package::SafeSwitches())
        return;
    SafeState state = LoadState(at);
    if (state.verified != sha256 || state.signatureVerified != Signed()) {
        state.verified = sha256;
        state.signatureVerified = Signed();
        SaveState(at, state);
    }
}

}  // namespace

bool Applies(const ExLuaSource::Descriptor& d) {
    return update::CurrentSettings().luaFiles && !d.files.manifest.empty() &&
           file_manifest::IsSha256(d.files.sha256);
}

bool HoldsFiles() {
    const update::Settings& settings = update::CurrentSettings();
    if (!settings.luaFiles || settings.luaDir.empty())
        return false;
    const Paths p(settings.luaDir);
    return host::Files::Get().exists(p.tree + file_manifest::kInstalledName);
}

void Update(const ExLuaSource::Descriptor& d, const ExLuaSource::Callback& callback) {
    const update::Settings& settings = update::CurrentSettings();
    auto run = std::make_shared<Run>();
    run->d = d;
    run->callback = callback;
    run->base = settings.baseURL;
    run->parallel = d.files.parallel;
    const Paths& p = run->paths;
    run->haveInstalled = TreeManifest(p.tree, &run->installed);
    if (settings.luaRollback && run->haveInstalled) {
        SafeState state = LoadState(p.at);
        if (!state.refused.empty() && state.refused == d.files.sha256) {
            Kiv::Log::Warning(KIV_TAG, "script files %s were rolled back: the last good ones stay",
                              d.files.sha256.c_str());
            return Finish(run, TreeMatches(p.tree, run->installed));
        }
        if (!state.refused.empty()) {
            state.refused.clear();
            SaveState(p.at, state);
        }
    }
    if (run->haveInstalled && run->installed.sha256 == d.files.sha256) {
        if (TreeMatches(p.tree, run->installed)) {
            RecordVerified(p.at, run->installed.sha256);
            Kiv::Log::Verbose(KIV_TAG, "script files %s already installed", d.files.sha256.c_str());
            return Finish(run, true);
        }
        // Mended from what still matches and the store.
        run->target = run->installed;
        return Plan(run);
    }
    const std::string url = settings.baseURL + d.files.manifest;
    host::Files::Get().createDirectory(p.store);
    // Nothing names the manifest's size: it is held to the manifest's limit.
    ExUtil::Get()->downloadToFile(
        url, p.store + "manifest" + content_format::kPartialSuffix,
        [run, url](const std::string& path, size_t size) {
            const std::vector<uint8_t> body = ReadBody(path, size);
            OnManifest(run, url, reinterpret_cast<const char*>(body.data()), body.size());
        },
        file_manifest::kMaxManifestBytes);
}

bool OfflineStart() {
    if (!HoldsFiles())
        return false;
    const Paths p(update::CurrentSettings().luaDir);
    Manifest m;
    const SafeState state = LoadState(p.at);
    if (!TreeManifest(p.tree, &m) || m.sha256 != state.verified || (Signed() && !state.signatureVerified) ||
        !TreeMatches(p.tree, m))
        return false;
    Kiv::Log::Warning(KIV_TAG, "offline start with the kept script files %s", m.sha256.c_str());
    if (update::StartEvents* o = update::CurrentStartEvents())
        o->offlineStart(m.sha256);
    // As the kept package's offline start is reported; the tree is known by its manifest's digest.
    field_report::Record(field_report::Outcome::kOfflineStart, m.sha256, "");
    return true;
}

bool Takes(const ExLuaSource::Descriptor& d, const ExLuaSource::Callback& callback) {
    // A release for a newer shell is the package rules' to refuse.
    const bool newerShell = Signed() && d.minShell > shell_api::kLevel;
    if (d.code == 0 && !newerShell && Applies(d)) {
        Update(d, callback);
        return true;
    }
    return false;
}

bool KeepInstalled() {
    if (!HoldsFiles())
        return false;
    const Paths p(update::CurrentSettings().luaDir);
    Manifest m;
    return TreeManifest(p.tree, &m) && TreeMatches(p.tree, m);
}

bool CheckTrialAtStart() {
    if (!HoldsFiles())
        return false;
    const Paths p(update::CurrentSettings().luaDir);
    SafeState state = LoadState(p.at);
    if (state.trial.empty())
        return true;
    Manifest m;
    if (TreeManifest(p.tree, &m) && m.sha256 == state.trial) {
        RollBack("not ready before restart");
    } else {
        // The tree on trial never got in place (its install failed).
        state.trial.clear();
        SaveState(p.at, state);
    }
    return true;
}

bool RollBack(const std::string& reason) {
    const Paths p(update::CurrentSettings().luaDir);
    SafeState state = LoadState(p.at);
    Manifest installed;
    Manifest good;
    if (state.trial.empty() || !TreeManifest(p.tree, &installed) || installed.sha256 != state.trial ||
        !TreeManifest(p.good + "/", &good))
        return false;
    Sources sources;
    AddTree(p.good + "/", &sources);
    std::vector<Entry> missing;
    if (Build(p, good, sources, false, &missing) != Built::kDone)
        return false;
    const std::string failed = state.trial;
    state.trial.clear();
    state.refused = failed;
    state.rolledBack = failed;
    state.reason = reason;
    state.verified = good.sha256;
    state.signatureVerified = Signed();
    SaveState(p.at, state);
    Kiv::Log::Error(KIV_TAG, "rolled back the script files %s: %s", failed.c_str(), reason.c_str());
    if (update::StartEvents* o = update::CurrentStartEvents())
        o->rolledBack(failed, reason);
    field_report::Record(field_report::Outcome::kRolledBack, failed, reason);
    return true;
}

}  // namespace script_files
