// The disk operations behind host::Files: queries, whole-file reads, the steps of an atomic
// write, the flushes that make earlier writes durable, and creating and removing folders and
// files. Every method may be called from any thread
// at once. Real() is the process's own disk: one object, never deleted. Paths are used as given.
// A failed step of an atomic write, or of a directory sync, leaves errno telling why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace host {

class FileSystem {
  public:
    virtual ~FileSystem() = default;

    static FileSystem* Real();

    // As stat sees the path (symbolic links followed).
    virtual bool isRegularFile(const std::string& path) = 0;
    virtual bool isDirectory(const std::string& path) = 0;
    // The bytes an unprivileged writer may still use on the file system that holds `path`. False
    // when the file system cannot be asked; `bytes` is then unchanged.
    virtual bool freeSpace(const std::string& path, uint64_t* bytes) = 0;
    // The entry names of the folder, without "." and "..", sub-folders with a trailing "/". False
    // when the folder cannot be read; `names` then holds nothing useful.
    virtual bool listDirectory(const std::string& path, std::vector<std::string>* names) = 0;
    // The size and the time of the last change of the file's data, in nanoseconds since the epoch,
    // as stat sees the path. False when it cannot be asked; the outputs are then unchanged.
    virtual bool fileTimes(const std::string& path, uint64_t* size, int64_t* modifiedNs) = 0;

    // Reads the whole regular file at `path` into `out`. Returns false when it cannot be opened,
    // is not a regular file or a read fails; `out` then holds nothing useful.
    virtual bool readWhole(const std::string& path, std::string* out) = 0;
    virtual bool readWhole(const std::string& path, std::vector<uint8_t>* out) = 0;
    // Reads the regular file at `path` from start to end, handing each piece read to `each`,
    // which may stop the read by returning false. Returns false when it cannot be opened, is not
    // a regular file, a read fails or `each` stopped it; what `each` saw is then not the file.
    virtual bool readPieces(const std::string& path,
                            const std::function<bool(const uint8_t*, size_t)>& each) = 0;

    // The steps of an atomic write. createTemporary makes a new file beside `path` with a unique
    // name (one that IsTemporaryName accepts) and mode 0666 less the umask, and returns its open descriptor
    // with the name in `temp`, or -1. writeAll writes every byte or returns false; sync flushes the file to
    // the disk; close releases the descriptor in every case and returns false when the close reported an
    // error; rename replaces `to` with `from` in one step, or leaves both as they were.
    virtual int createTemporary(const std::string& path, std::string* temp) = 0;
    // Opens the file at `path` itself for writing, made (mode 0666 less the umask) or emptied, and
    // returns its descriptor, or -1: for a file no reader sees until its folder is moved into place.
    virtual int createFile(const std::string& path) = 0;
    virtual bool writeAll(int fd, const void* data, size_t size) = 0;
    virtual bool sync(int fd) = 0;
    virtual bool close(int fd) = 0;
    virtual bool rename(const std::string& from, const std::string& to) = 0;
    // Makes `to` (which must not exist) a second name of the file at `from`. False when the file
    // system cannot (the default), leaving nothing at `to`.
    virtual bool link(const std::string& from, const std::string& to) {
        (void)from;
        (void)to;
        return false;
    }
    // Flushes the directory's own entries (names made, replaced or removed in it) to the disk, so
    // a rename into it outlasts a power loss. False when it cannot be opened or the flush failed.
    virtual bool syncDirectory(const std::string& path) = 0;
    // Flushes the regular file's data and size to the disk. False when it cannot be opened or the
    // flush failed.
    virtual bool syncFile(const std::string& path) = 0;

    // True for the file name (no folder) of a temporary file that createTemporary makes.
    static bool IsTemporaryName(const std::string& name);

    // True when no file is there afterwards (also when there was none); false for a directory.
    virtual bool removeFile(const std::string& path) = 0;
    // With missing parents; true when the directory exists afterwards.
    virtual bool createDirectories(const std::string& path) = 0;
    // The directory with all its contents; true when nothing is there afterwards (also when there
    // was nothing); false for a path that is not a directory.
    virtual bool removeTree(const std::string& path) = 0;
};

}  // namespace host
