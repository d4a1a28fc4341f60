// A file system of the tests over the real disk that fails chosen operations: the Nth of one kind,
// or the Nth of all mutating kinds counted together, once or from then on. Everything it does not
// fail goes to the real disk, so the files it leaves are real files. Safe from any thread. The
// test owns it and installs it with host::TestHooks::UseFileSystem; it must be uninstalled
// before it is destroyed (FaultyFileSystem::Installed does both). An operation it fails sets
// errno: ENOSPC for a write, EIO for the others.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/files/FileSystem.h"
#include "platform/core/ThreadSafety.h"

namespace testing_support {

class FaultyFileSystem : public host::FileSystem {
  public:
    // The kinds of operation, counted separately. Queries (isRegularFile, isDirectory,
    // freeSpace, listDirectory, fileTimes) are never counted nor failed. A file made in place
    // (createFile) counts as a Create.
    enum class Op {
        Read,
        Create,
        Write,
        Sync,
        Close,
        Rename,
        RemoveFile,
        CreateDirectory,
        RemoveTree,
        SyncDirectory,
        SyncFile
    };
    static constexpr size_t kOps = static_cast<size_t>(Op::SyncFile) + 1;  // the last kind
    static const char* Name(Op op);

    // Makes the nth operation of `op` (1 for the first since construction) fail; with `sticky`,
    // every one after it as well. Replaces any earlier fault.
    void failNth(Op op, int n, bool sticky = false);
    // The same, counting every mutating operation (all but Read) together.
    void failNthMutation(int n, bool sticky = false);
    void clearFault();

    // From now on freeSpace reports `bytes` for every path, as a nearly full disk would;
    // realFreeSpace goes back to asking the disk.
    void setFreeSpace(uint64_t bytes);
    void realFreeSpace();

    // Operations run since construction, failed ones included.
    int count(Op op) const;
    int mutations() const;
    // Operations failed so far.
    int failures() const;
    // "Read 2, Create 3, ..." for failure messages.
    std::string summary() const;

    // Every operation in the order they ran, failed ones included. `path` is the path the
    // operation was given; for Write, Sync and Close, the target of the atomic write whose
    // descriptor it got; for Rename, where the file went.
    struct Entry {
        Op op;
        std::string path;
        bool failed;
    };
    std::vector<Entry> journal() const;

    // Installs a fresh FaultyFileSystem for the scope and puts the real disk back at its end.
    class Installed;

    bool isRegularFile(const std::string& path) override;
    bool isDirectory(const std::string& path) override;
    bool freeSpace(const std::string& path, uint64_t* bytes) override;
    bool listDirectory(const std::string& path, std::vector<std::string>* names) override;
    bool fileTimes(const std::string& path, uint64_t* size, int64_t* modifiedNs) override;
    bool readWhole(const std::string& path, std::string* out) override;
    bool readWhole(const std::string& path, std::vector<uint8_t>* out) override;
    // Counted and failed as a Read; a failed one hands nothing to `each`.
    bool readPieces(const std::string& path,
                    const std::function<bool(const uint8_t*, size_t)>& each) override;
    // A failed create makes no file; a failed write writes the first half of the bytes; a failed
    // close still releases the descriptor; a failed rename, removal, folder creation, folder sync
    // file or file system sync changes nothing on disk.
    int createTemporary(const std::string& path, std::string* temp) override;
    int createFile(const std::string& path) override;
    bool writeAll(int fd, const void* data, size_t size) override;
    bool sync(int fd) override;
    bool close(int fd) override;
    bool rename(const std::string& from, const std::string& to) override;
    bool removeFile(const std::string& path) override;
    bool createDirectories(const std::string& path) override;
    bool removeTree(const std::string& path) override;
    bool syncDirectory(const std::string& path) override;
    bool syncFile(const std::string& path) override;

  private:
    // Counts and records one operation of `op` on `path`; true when it is to fail.
    bool fails(Op op, const std::string& path);
    // The same for a step on the descriptor of an atomic write.
    bool fails(Op op, int fd);

    host::FileSystem& real_ = *host::FileSystem::Real();
    mutable host::Mutex mutex_;
    std::array<int, kOps> counts_ GUARDED_BY(mutex_){};
    int mutations_ GUARDED_BY(mutex_) = 0;
    int failures_ GUARDED_BY(mutex_) = 0;
    bool armed_ GUARDED_BY(mutex_) = false;
    bool byMutation_ GUARDED_BY(mutex_) = false;
    Op target_ GUARDED_BY(mutex_) = Op::Read;
    int nth_ GUARDED_BY(mutex_) = 0;
    bool sticky_ GUARDED_BY(mutex_) = false;
    bool fakeFreeSpace_ GUARDED_BY(mutex_) = false;
    uint64_t freeSpace_ GUARDED_BY(mutex_) = 0;

    std::vector<Entry> journal_ GUARDED_BY(mutex_);
    // Descriptor to the target of its write.
    std::map<int, std::string> open_ GUARDED_BY(mutex_);
};

class FaultyFileSystem::Installed {
  public:
    Installed();
    ~Installed();
    Installed(const Installed&) = delete;
    Installed& operator=(const Installed&) = delete;
    FaultyFileSystem& operator*() { return fs_; }
    FaultyFileSystem* operator->() { return &fs_; }

  private:
    FaultyFileSystem fs_;
};

// Every file below `dir` whose name marks it as the temporary file of an atomic write, relative
// to `dir`; empty when none is left (or `dir` is missing).
std::vector<std::string> TemporariesUnder(const std::string& dir);

// What a process killed in the middle of an atomic write of `target` leaves behind: the temporary
// file beside it, made by the real file system, holding `content` and never renamed. Returns its
// path, or "" when it could not be made.
std::string LeaveTemporary(const std::string& target, const std::string& content);

}  // namespace testing_support
