#include "platform/files/Files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "host/files/FileSystem.h"
#include "host/files/FilesHooks.h"

#include "platform/core/Scheduler.h"
#include "platform/core/ThreadSafety.h"

namespace fs = std::filesystem;

namespace host {

namespace {

std::string WithSlash(std::string dir) {
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    return dir;
}

bool IsAbsolute(const std::string& path) {
    return !path.empty() && path[0] == '/';
}

std::string FileName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Per thread, so a write on one thread never reports the failure of another's.
thread_local std::string t_lastWriteError;

bool WriteFailed(int error) {
    t_lastWriteError =
        error != 0 ? std::error_code(error, std::generic_category()).message() : std::string("unknown error");
    return false;
}

}  // namespace

namespace {

// The state behind the class lives in this file, so that the host-only hooks beside it reach it
// without a friend in the interface header.
struct State {
    // The package root starts as the working directory.
    State() {
        std::error_code ec;
        std::string cwd = fs::current_path(ec).string();
        MutexLock lock(mutex);
        packageRoot = WithSlash(ec ? std::string("./") : cwd);
        searchPaths = {packageRoot};
    }

    mutable Mutex mutex;
    std::string packageRoot GUARDED_BY(mutex);  // ends in "/"
    std::string writablePath GUARDED_BY(mutex);
    std::vector<std::string> searchPaths GUARDED_BY(mutex);  // [0] is the package root
    // The file names of temporary files of atomic writes between their create and their rename or
    // removal, which removeStaleTemporaries must leave alone. Their random part makes the name
    // alone tell them apart, however the folder was spelt.
    mutable Mutex writingMutex;
    std::multiset<std::string> writing GUARDED_BY(writingMutex);
    // Read on every operation from any thread; only tests ever change it.
    std::atomic<FileSystem*> fileSystem{FileSystem::Real()};
    // The folders removeDirectoryLater was given, removed one after the other by one worker
    // thread. The thread is detached: the process may end in the middle of a removal, which its
    // callers allow for.
    Mutex removalMutex;
    std::condition_variable removalChanged;
    std::deque<std::string> removals GUARDED_BY(removalMutex);
    bool removing GUARDED_BY(removalMutex) = false;  // the worker is in the middle of one
    bool removerStarted GUARDED_BY(removalMutex) = false;
    // Flushes of syncFilesLater not done yet. Each runs on a detached thread that uses only its
    // own copies and singletons that are never destroyed, so the end of the process may cut it
    // short safely (what it flushes is committed by its `done` only).
    Mutex syncMutex;
    std::condition_variable syncChanged;
    size_t syncs GUARDED_BY(syncMutex) = 0;
};

State& TheState() {
    // Never destroyed, as the singleton it serves.
    static State* state = new State;
    return *state;
}

void RemoveQueuedFolders(State* state) {
    for (;;) {
        std::string path;
        {
            UniqueLock lock(state->removalMutex);
            state->removalChanged.wait(lock.native(), [state] {
                return !UncheckedRead(state->removals).empty();  // the wait holds the lock
            });
            path = std::move(state->removals.front());
            state->removals.pop_front();
            state->removing = true;
        }
        state->fileSystem.load()->removeTree(path);
        {
            MutexLock lock(state->removalMutex);
            state->removing = false;
        }
        state->removalChanged.notify_all();
    }
}

std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

std::string Failure(const std::string& what, int error) {
    return what + ": " + std::error_code(error, std::generic_category()).message();
}

}  // namespace

Files& Files::Get() {
    static Files* instance = new Files;
    return *instance;
}

void Files::setPackageRoot(const std::string& dir) {
    State& state = TheState();
    MutexLock lock(state.mutex);
    state.packageRoot = WithSlash(dir.empty() ? std::string("./") : dir);
    state.searchPaths = {state.packageRoot};
}

const std::string& Files::packageRoot() const {
    State& state = TheState();
    // Only its writers take the lock: a reference handed out cannot be guarded.
    return UncheckedRead(state.packageRoot);
}

void Files::setWritablePath(const std::string& dir) {
    State& state = TheState();
    std::string path = WithSlash(dir);
    if (!path.empty())
        createDirectory(path);
    MutexLock lock(state.mutex);
    state.writablePath = path;
}

std::string Files::writablePath() const {
    State& state = TheState();
    MutexLock lock(state.mutex);
    return state.writablePath;
}

FileSystem& Files::disk() const {
    return *TheState().fileSystem.load();
}

std::vector<std::string> Files::searchPaths() const {
    State& state = TheState();
    MutexLock lock(state.mutex);
    return state.searchPaths;
}

void Files::addSearchPath(const std::string& path) {
    State& state = TheState();
    MutexLock lock(state.mutex);
    std::string entry = IsAbsolute(path) ? path : state.packageRoot + path;
    state.searchPaths.push_back(WithSlash(entry));
}

void Files::resetSearchPaths() {
    State& state = TheState();
    MutexLock lock(state.mutex);
    state.searchPaths = {state.packageRoot};
}

std::string Files::fullPath(const std::string& name) const {
    if (name.empty())
        return "";
    FileSystem& disk = this->disk();
    if (IsAbsolute(name))
        return disk.isRegularFile(name) ? name : "";
    for (const std::string& dir : searchPaths()) {
        std::string candidate = dir + name;
        if (disk.isRegularFile(candidate))
            return candidate;
    }
    return "";
}

bool Files::exists(const std::string& name) const {
    return !fullPath(name).empty();
}

bool Files::isDirectory(const std::string& path) const {
    return !path.empty() && disk().isDirectory(path);
}

std::string Files::readText(const std::string& name) const {
    std::string text;
    std::string path = fullPath(name);
    if (path.empty() || !disk().readWhole(path, &text))
        text.clear();
    return text;
}

std::vector<uint8_t> Files::readBytes(const std::string& name) const {
    std::vector<uint8_t> bytes;
    std::string path = fullPath(name);
    if (path.empty() || !disk().readWhole(path, &bytes))
        bytes.clear();
    return bytes;
}

bool Files::readPieces(const std::string& name,
                       const std::function<bool(const uint8_t*, size_t)>& each) const {
    std::string path = fullPath(name);
    return !path.empty() && disk().readPieces(path, each);
}

bool Files::writeBytes(const std::string& path, const void* data, size_t size, Durability durability) const {
    return writePieces(
        path, [data, size](const PieceWriter& write) { return write(data, size); }, durability);
}

bool Files::writePieces(const std::string& path, const std::function<bool(const PieceWriter&)>& produce,
                        Durability durability) const {
    State& state = TheState();
    if (path.empty() || path.back() == '/')
        return WriteFailed(path.empty() ? ENOENT : EISDIR);
    FileSystem& disk = this->disk();
    // The temporary file lives beside the target so the rename stays on one file system and
    // replaces the target in one step: readers see the old or the new file, never a part.
    std::string temp;
    int fd;
    {
        // Registered before it exists, so a clean-up of the folder on another thread never takes
        // it for stale.
        MutexLock lock(state.writingMutex);
        fd = disk.createTemporary(path, &temp);
        if (fd >= 0)
            state.writing.insert(FileName(temp));
    }
    if (fd < 0)
        return WriteFailed(errno);
    struct Unregister {
        State* state;
        const std::string& temp;
        ~Unregister() {
            MutexLock lock(state->writingMutex);
            auto it = state->writing.find(FileName(temp));
            if (it != state->writing.end())
                state->writing.erase(it);
        }
    } unregister{&state, temp};
    // The first step to fail says why; the close and the clean-up may change errno after it.
    int error = 0;
    // A producer that gives up without a failed write (its own source failed) is an I/O error.
    const bool produced = produce([&disk, fd, &error](const void* data, size_t size) {
        if (disk.writeAll(fd, data, size))
            return true;
        error = errno;
        return false;
    });
    if (!produced && error == 0)
        error = EIO;
    bool ok = produced && (durability == Durability::kAtBarrier || disk.sync(fd));
    if (produced && !ok)
        error = errno;
    if (!disk.close(fd) && ok) {
        ok = false;
        error = errno;
    }
    if (ok && !disk.rename(temp, path)) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        disk.removeFile(temp);
        return WriteFailed(error);
    }
    t_lastWriteError.clear();
    return true;
}

bool Files::writeInPlace(const std::string& path, const void* data, size_t size) const {
    return writeInPlace(path, [data, size](const PieceWriter& write) { return write(data, size); });
}

bool Files::writeInPlace(const std::string& path,
                         const std::function<bool(const PieceWriter&)>& produce) const {
    if (path.empty() || path.back() == '/')
        return WriteFailed(path.empty() ? ENOENT : EISDIR);
    FileSystem& disk = this->disk();
    int fd = disk.createFile(path);
    if (fd < 0)
        return WriteFailed(errno);
    int error = 0;
    bool ok = produce([&disk, fd, &error](const void* data, size_t size) {
        if (disk.writeAll(fd, data, size))
            return true;
        error = errno;
        return false;
    });
    if (!ok && error == 0)
        error = EIO;
    if (!disk.close(fd) && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        disk.removeFile(path);
        return WriteFailed(error);
    }
    t_lastWriteError.clear();
    return true;
}

std::string Files::lastWriteError() const {
    return t_lastWriteError;
}

bool Files::syncDirectory(const std::string& path) const {
    return !path.empty() && disk().syncDirectory(path);
}

bool Files::syncFiles(const std::vector<std::string>& paths, std::string* why) const {
    FileSystem& disk = this->disk();
    // Each flush mostly waits for the disk, which can serve many at once: on the host's disk 600
    // small files take 110 ms on one thread, 39 ms on eight and 18 ms on 32. One thread per 16
    // files, so a handful of files starts no crowd.
    constexpr size_t kMaxThreads = 32;
    const size_t threads = std::min(kMaxThreads, (paths.size() + 15) / 16);
    std::atomic<size_t> next{0};
    // The earliest failure in list order names the fault, whichever thread saw it.
    Mutex failedMutex;
    size_t failed = paths.size();
    int failedError = 0;
    auto flush = [&] {
        for (size_t i = next++; i < paths.size(); i = next++) {
            if (disk.syncFile(paths[i]))
                continue;
            const int error = errno;
            MutexLock lock(failedMutex);
            if (i < failed) {
                failed = i;
                failedError = error;
            }
        }
    };
    std::vector<std::thread> workers;
    for (size_t t = 1; t < threads; ++t)
        workers.emplace_back(flush);
    flush();
    for (std::thread& worker : workers)
        worker.join();
    if (failed < paths.size()) {
        if (why)
            *why = Failure(paths[failed], failedError);
        return false;
    }
    std::set<std::string> folders;
    for (const std::string& path : paths)
        folders.insert(FolderOf(path));
    for (const std::string& folder : folders) {
        if (!disk.syncDirectory(folder)) {
            if (why)
                *why = Failure(folder, errno);
            return false;
        }
    }
    return true;
}

void Files::syncFilesLater(std::vector<std::string> paths, SyncDone done) const {
    State& state = TheState();
    {
        MutexLock lock(state.syncMutex);
        ++state.syncs;
    }
    std::thread([&state, paths = std::move(paths), done = std::move(done)]() mutable {
        std::string why;
        const bool ok = Files::Get().syncFiles(paths, &why);
        // Posted before the count drops, so a driver that saw no flush left finds the task queued.
        Scheduler::Get().performOnMainThread([done = std::move(done), ok, why = std::move(why)] {
            if (done)
                done(ok, why);
        });
        {
            MutexLock lock(state.syncMutex);
            --state.syncs;
        }
        state.syncChanged.notify_all();
    }).detach();
}

size_t Files::syncing() const {
    State& state = TheState();
    MutexLock lock(state.syncMutex);
    return state.syncs;
}

void Files::waitForSyncs() const {
    State& state = TheState();
    UniqueLock lock(state.syncMutex);
    state.syncChanged.wait(lock.native(), [&state] {
        return UncheckedRead(state.syncs) == 0;  // the wait holds the lock
    });
}

bool Files::freeSpace(const std::string& path, uint64_t* bytes) const {
    return !path.empty() && disk().freeSpace(path, bytes);
}

size_t Files::removeStaleTemporaries(const std::string& dir, bool withSubfolders) const {
    State& state = TheState();
    if (dir.empty())
        return 0;
    FileSystem& disk = this->disk();
    const std::string folder = WithSlash(dir);
    std::vector<std::string> names;
    if (!disk.listDirectory(folder, &names))
        return 0;
    size_t removed = 0;
    for (const std::string& name : names) {
        if (name.back() == '/') {
            if (withSubfolders)
                removed += removeStaleTemporaries(folder + name, true);
            continue;
        }
        if (!FileSystem::IsTemporaryName(name))
            continue;
        const std::string path = folder + name;
        // Held across the removal, so a write cannot create this very name in between.
        MutexLock lock(state.writingMutex);
        if (state.writing.count(name) == 0 && disk.removeFile(path))
            ++removed;
    }
    return removed;
}

bool Files::writeText(const std::string& path, const std::string& text, Durability durability) const {
    return writeBytes(path, text.data(), text.size(), durability);
}

bool Files::createDirectory(const std::string& path) const {
    return !path.empty() && disk().createDirectories(path);
}

bool Files::removeDirectory(const std::string& path) const {
    return !path.empty() && disk().removeTree(path);
}

void Files::removeDirectoryLater(const std::string& path) const {
    if (path.empty())
        return;
    State& state = TheState();
    {
        MutexLock lock(state.removalMutex);
        state.removals.push_back(path);
        if (!state.removerStarted) {
            state.removerStarted = true;
            std::thread(RemoveQueuedFolders, &state).detach();
        }
    }
    state.removalChanged.notify_all();
}

void Files::waitForRemovals() const {
    State& state = TheState();
    UniqueLock lock(state.removalMutex);
    state.removalChanged.wait(lock.native(), [&state] {
        // The wait holds the lock.
        return UncheckedRead(state.removals).empty() && !UncheckedRead(state.removing);
    });
}

bool Files::listDirectory(const std::string& dir, std::vector<std::string>* names) const {
    return !dir.empty() && disk().listDirectory(dir, names);
}

bool Files::listTree(const std::string& dir, std::vector<Entry>* entries) const {
    entries->clear();
    FileSystem& disk = this->disk();
    const std::string root = WithSlash(dir);
    // Folders still to list, relative to the root.
    std::vector<std::string> pending{""};
    std::vector<std::string> names;
    while (!pending.empty()) {
        const std::string folder = std::move(pending.back());
        pending.pop_back();
        if (!disk.listDirectory(root + folder, &names))
            return false;
        for (const std::string& name : names) {
            Entry entry;
            entry.name = folder + name;
            if (name.back() == '/') {
                pending.push_back(entry.name);
            } else if (!disk.fileTimes(root + entry.name, &entry.size, &entry.modifiedNs)) {
                return false;
            }
            entries->push_back(std::move(entry));
        }
    }
    std::sort(entries->begin(), entries->end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return true;
}

bool Files::removeFile(const std::string& path) const {
    return !path.empty() && disk().removeFile(path);
}

bool Files::rename(const std::string& from, const std::string& to) const {
    return !from.empty() && !to.empty() && disk().rename(from, to);
}

bool Files::link(const std::string& from, const std::string& to) const {
    return !from.empty() && !to.empty() && disk().link(from, to);
}

namespace hooks {

void UseFileSystem(FileSystem* fileSystem) {
    // A removal or flush still running must finish on the file system it began on.
    Files::Get().waitForRemovals();
    Files::Get().waitForSyncs();
    TheState().fileSystem.store(fileSystem ? fileSystem : FileSystem::Real());
}

}  // namespace hooks

}  // namespace host
