// File utilities: the app package root, the writable path, search paths and whole-file I/O.
// Paths use "/". Reads of a relative name go through the search paths; writes of a relative path
// go relative to the working directory. Safe from any thread except for changes to the search
// paths, which the main thread makes. Every disk operation goes through the installed
// host::FileSystem (host/files/FileSystem.h): the real disk unless a test swaps it.
#pragma once

#include <cstddef>
#include <cstdint>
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

    // How soon an atomic write reaches the disk. kSynced flushes the file before its rename, so the
    // new file outlasts a power loss once the call returns. kAtBarrier leaves the flush to the
    // caller's next syncFileSystem, which must come before any record that vouches for the file;
    // the write is atomic all the same.
    enum class Durability { kSynced, kAtBarrier };

    // Writes the whole file at the path as given (no search, no folders created): to a temporary
    // file in the same folder, then renamed over the target. Returns success.
    bool writeBytes(const std::string& path, const void* data, size_t size,
                    Durability durability = Durability::kSynced) const;
    bool writeText(const std::string& path, const std::string& text,
                   Durability durability = Durability::kSynced) const;
    // Why the calling thread's latest writeBytes or writeText failed, as the system words it (for
    // example "No space left on device"); empty after one that succeeded.
    std::string lastWriteError() const;
    // Flushes the directory's own entries to the disk. Call it after a rename into the directory
    // that commits a record, so a power loss cannot undo the rename yet keep what depends on it.
    // Returns success.
    bool syncDirectory(const std::string& path) const;
    // The durability barrier: flushes everything written so far to the file system that holds
    // `path` (a file or folder that exists). Returns success.
    bool syncFileSystem(const std::string& path) const;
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
    // True when no file is there afterwards (also when there was none); false for a directory.
    bool removeFile(const std::string& path) const;
    // Moves a file or folder in one step (paths as given); a folder may only replace a missing
    // path or an empty folder. Returns success; on failure both stay as they were.
    bool rename(const std::string& from, const std::string& to) const;

  private:
    Files() = default;
    FileSystem& disk() const;
};

}  // namespace host
