// File utilities: the app package root, the writable path, search paths and whole-file I/O.
// Paths use "/". Reads of a relative name go through the search paths; writes of a relative path
// go relative to the working directory. Safe from any thread except for changes to the search
// paths, which the main thread makes. Every disk operation goes through the installed
// host::FileSystem (host/files/FileSystem.h): the real disk unless a test swaps it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace host {

class FileSystem;

class Files {
  public:
    static Files& Get();

    // The app package's resource root: the first (default) search path. Resets the search paths.
    void setPackageRoot(const std::string& dir);
    const std::string& packageRoot() const;  // ends in "/"

    // Created when missing. Returned with a trailing "/".
    void setWritablePath(const std::string& dir);
    std::string writablePath() const;

    // The package root first, then appended paths in order. A relative path is taken relative to
    // the package root; every entry ends in "/".
    std::vector<std::string> searchPaths() const;
    void addSearchPath(const std::string& path);
    // Back to the package root alone.
    void resetSearchPaths();

    // Absolute names stand as they are; relative names are looked up in the search paths in
    // order. "" when the file is not found.
    std::string fullPath(const std::string& name) const;
    bool exists(const std::string& name) const;       // through fullPath
    bool isDirectory(const std::string& path) const;  // the path as given

    // Whole-file reads through fullPath; empty when missing or unreadable.
    std::string readText(const std::string& name) const;
    std::vector<uint8_t> readBytes(const std::string& name) const;
    // The same file read piece by piece, so a large one never sits in memory whole: `each` gets
    // every piece in order and may stop the read by returning false. False when the file is
    // missing or unreadable, or `each` stopped it.
    bool readPieces(const std::string& name, const std::function<bool(const uint8_t*, size_t)>& each) const;

    // How soon an atomic write reaches the disk. kSynced flushes the file before its rename, so the
    // new file outlasts a power loss once the call returns. kAtBarrier leaves the flush to the
    // caller, whose syncFiles of the file must come before any record that vouches for it; the
    // write is atomic all the same.
    enum class Durability { kSynced, kAtBarrier };

    // Takes one piece of a file written piece by piece; false when the write failed.
    using PieceWriter = std::function<bool(const void* data, size_t size)>;
    // Writes the whole file at the path as given (no search, no folders created): to a temporary
    // file in the same folder, then renamed over the target. Returns success.
    bool writeBytes(const std::string& path, const void* data, size_t size,
                    Durability durability = Durability::kSynced) const;
    bool writeText(const std::string& path, const std::string& text,
                   Durability durability = Durability::kSynced) const;
    // writeBytes of bytes handed over in pieces, so a large file never sits in memory whole:
    // `produce` calls `write` with each piece in order and returns false to give up, which
    // leaves the target as it was (lastWriteError says why: the failed write's reason, else an
    // I/O error).
    bool writePieces(const std::string& path, const std::function<bool(const PieceWriter& write)>& produce,
                     Durability durability = Durability::kSynced) const;
    // Writes the whole file at the path itself (made or emptied), with no temporary file and no
    // flush: a reader or a crash may find part of it. Only for a folder no reader uses yet, such as
    // a staging folder whose own rename is the atomic step. Returns success; on failure the file is
    // removed and lastWriteError says why.
    bool writeInPlace(const std::string& path, const void* data, size_t size) const;
    // The same for bytes handed over in pieces, as writePieces takes them.
    bool writeInPlace(const std::string& path,
                      const std::function<bool(const PieceWriter& write)>& produce) const;
    // Why the calling thread's latest writeBytes, writeText or writeInPlace failed, as the system
    // words it (for example "No space left on device"); empty after one that succeeded.
    std::string lastWriteError() const;
    // Flushes the directory's own entries to the disk. Call it after a rename into the directory
    // that commits a record, so a power loss cannot undo the rename yet keep what depends on it.
    // Returns success.
    bool syncDirectory(const std::string& path) const;
    // Flushes each file (paths as given), several at once on worker threads so the waits overlap,
    // then each folder that holds one, so their names are durable too. Call it before the record
    // that vouches for files written with kAtBarrier. Blocks until done; returns success, else `why`
    // (may be null) names the first file or folder that could not be flushed.
    bool syncFiles(const std::vector<std::string>& paths, std::string* why = nullptr) const;
    // syncFiles off the calling thread: returns at once, flushes on worker threads, then posts
    // `done` with syncFiles' result (`why` empty on success) through
    // Scheduler::performOnMainThread, so it runs once, on the main thread, in a later frame
    // (unless posted tasks are dropped). `done` may outlive what it refers to: it checks that its
    // owner still exists. The workers touch nothing of the caller's; the end of the process may
    // cut them short. Any thread.
    using SyncDone = std::function<void(bool ok, const std::string& why)>;
    void syncFilesLater(std::vector<std::string> paths, SyncDone done) const;
    // Flushes of syncFilesLater still running, whose `done` is not posted yet; the host's
    // virtual-time driver waits for none to be left before a frame. Any thread.
    size_t syncing() const;
    // Blocks until every flush of syncFilesLater asked for so far has posted its `done`.
    void waitForSyncs() const;
    // Bytes still free for the app on the file system that holds `path`; false when it cannot be
    // asked.
    bool freeSpace(const std::string& path, uint64_t* bytes) const;
    // Removes the temporary files that atomic writes left in the folder (and, with
    // `withSubfolders`, below it) when the process died between create and rename. Temporaries of
    // writes still running in this process stay. Other files, including partial downloads kept
    // under names of their own, are never touched. Returns how many were removed.
    size_t removeStaleTemporaries(const std::string& dir, bool withSubfolders = false) const;

    // With missing parents; true when the directory exists afterwards.
    bool createDirectory(const std::string& path) const;
    // With all its contents; true when it is gone afterwards.
    bool removeDirectory(const std::string& path) const;
    // Removes the folder with all its contents on a worker thread, one folder after the other in the
    // order asked, and returns at once. A removal the end of the process cuts short leaves part of
    // the folder: the caller names it so that it can find and remove such leftovers itself.
    void removeDirectoryLater(const std::string& path) const;
    // Blocks until every removal asked for so far is done.
    void waitForRemovals() const;

    // The entry names of the folder (sub-folders with a trailing "/"), in no order. False when it
    // cannot be read.
    bool listDirectory(const std::string& dir, std::vector<std::string>* names) const;
    // A file below a folder: its path relative to the folder ("/"-separated; a folder ends in "/"
    // and has size and time 0), its size and the time of the last change of its data.
    struct Entry {
        std::string name;
        uint64_t size = 0;
        int64_t modifiedNs = 0;
        bool operator==(const Entry& other) const {
            return name == other.name && size == other.size && modifiedNs == other.modifiedNs;
        }
    };
    // Every file and folder below `dir`, sorted by name. False when a folder cannot be read or a
    // file vanished on the way; `entries` then holds nothing useful.
    bool listTree(const std::string& dir, std::vector<Entry>* entries) const;
    // True when no file is there afterwards (also when there was none); false for a directory.
    bool removeFile(const std::string& path) const;
    // Moves a file or folder in one step (paths as given); a folder may only replace a missing
    // path or an empty folder. Returns success; on failure both stay as they were.
    bool rename(const std::string& from, const std::string& to) const;
    // Gives the file at `from` a second name `to` (which must not exist), so neither is copied.
    // False when the file system does not allow it; nothing is then at `to`.
    bool link(const std::string& from, const std::string& to) const;

  private:
    Files() = default;
    FileSystem& disk() const;
};

}  // namespace host
