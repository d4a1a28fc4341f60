/*
 * Carries out file and folder operations directly through POSIX calls, with std::filesystem used
 * only for making and removing whole trees. One shared object implements the interface; it has no
 * data members, and its random generator is kept per thread, so calls from several threads need no
 * lock here. An atomic write goes through createTemporary, writeAll, sync, close and rename in
 * that order, with the caller holding the descriptor between steps. Failures come back as false or
 * -1, and the write and flush steps leave the reason in errno, so a caller must read it before its
 * next call.
 */
#include "host/files/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

namespace fs = std::filesystem;

namespace host {

namespace {

// The temporary file of an atomic write is its target's name, this mark, and kTemporaryLetters
// random letters: a name of its own, so a stale one can be told from every other file.
constexpr char kTemporaryMark[] = ".tmp-";
// The size without the terminating zero: 5 for this mark.
constexpr size_t kTemporaryMarkSize = sizeof kTemporaryMark - 1;
constexpr size_t kTemporaryLetters = 8;
constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";

// Opens `path` with `flags`, runs `op` on the descriptor and closes it, keeping op's errno for
// the caller's reason line.
bool OnOpened(const std::string& path, int flags, int (*op)(int)) {
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0)
        return false;
    const bool ok = op(fd) == 0;
    const int error = errno;
    ::close(fd);
    errno = error;
    return ok;
}

// Serves both readWhole overloads. A path that cannot be opened or is not a regular file leaves
// `out` untouched, while a failed read empties it.
template <typename Buffer>
bool ReadWhole(const std::string& path, Buffer* out) {
    if (path.empty())
        return false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    out->clear();
    // The reported size only saves reallocations. The loop reads until the end of the file, so a
    // file that grows or shrinks meanwhile is still read to its actual end.
    out->reserve(static_cast<size_t>(st.st_size));
    char chunk[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A signal interrupted the call before any byte arrived, so the read is simply repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            out->clear();
            return false;
        }
        if (n == 0)
            break;
        out->insert(out->end(), chunk, chunk + n);
    }
    ::close(fd);
    return true;
}

// An empty regular file gives true without `each` ever being called. The piece passed to `each` is
// overwritten by the next read, so `each` must copy whatever it wants to keep.
bool ReadPieces(const std::string& path, const std::function<bool(const uint8_t*, size_t)>& each) {
    if (path.empty())
        return false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // Large pieces keep the calls few; the buffer is the whole memory the read takes.
    std::vector<uint8_t> piece(ok ? 256 * 1024 : 0);
    while (ok) {
        ssize_t n = ::read(fd, piece.data(), piece.size());
        if (n < 0 && errno == EINTR)
            continue;
        // Zero is the end of the file and counts as success; a negative count is a read error.
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = each(piece.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    return ok;
}

class RealFileSystem : public FileSystem {
  public:
    bool isRegularFile(const std::string& path) override {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }

    bool isDirectory(const std::string& path) override {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    // The block count is in units of f_frsize. Both factors are widened first, since 2,000,000
    // blocks of 4096 bytes make 8,192,000,000, more than 32 bits hold.
    bool freeSpace(const std::string& path, uint64_t* bytes) override {
        struct statvfs st;
        if (::statvfs(path.c_str(), &st) != 0)
            return false;
        *bytes = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
        return true;
    }

    bool listDirectory(const std::string& path, std::vector<std::string>* names) override {
        names->clear();
        DIR* dir = ::opendir(path.c_str());
        if (!dir)
            return false;
        std::string folder = path.empty() || path.back() == '/' ? path : path + "/";
        while (struct dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            bool isFolder = entry->d_type == DT_DIR;
            // Some file systems do not fill in the type.
            if (entry->d_type == DT_UNKNOWN) {
                struct stat st;
                // lstat rather than stat, to agree with d_type: a link to a folder is listed as a
                // plain name without the slash, so callers that descend into sub-folders do not
                // follow links.
                isFolder = ::lstat((folder + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            }
            names->push_back(isFolder ? name + "/" : name);
        }
        ::closedir(dir);
        return true;
    }

    // The seconds are widened before the multiplication: 2 s and 5 ns become 2000000005.
    bool fileTimes(const std::string& path, uint64_t* size, int64_t* modifiedNs) override {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0)
            return false;
        *size = static_cast<uint64_t>(st.st_size);
        *modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        return true;
    }

    bool readWhole(const std::string& path, std::string* out) override { return ReadWhole(path, out); }
    bool readWhole(const std::string& path, std::vector<uint8_t>* out) override {
        return ReadWhole(path, out);
    }
    bool readPieces(const std::string& path,
                    const std::function<bool(const uint8_t*, size_t)>& each) override {
        return ReadPieces(path, each);
    }

    // The umask itself is never touched, since it is shared by every thread: the plain create
    // applies it.
    int createTemporary(const std::string& path, std::string* temp) override {
        // One generator per thread, seeded on first use, because a shared one would need a lock.
        thread_local std::mt19937 random{std::random_device{}()};
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name = path + kTemporaryMark;
            // Subtracting the terminating zero leaves 36 letters, so the index runs from 0 to 35.
            for (size_t i = 0; i < kTemporaryLetters; ++i)
                name += kLetters[random() % (sizeof kLetters - 1)];
            // O_EXCL makes the open fail when the name is taken, so an existing file is never
            // opened or emptied by mistake.
            int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                *temp = name;
                return fd;
            }
            // Only a taken name is worth another draw; a missing folder or a full disk would fail
            // the same way each time.
            if (errno != EEXIST)
                return -1;
        }
        return -1;
    }

    int createFile(const std::string& path) override {
        // O_TRUNC discards the old content at the open itself, so unlike with createTemporary a
        // later failure cannot bring it back.
        return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    }

    // write may take fewer bytes than offered: if it takes 4 of 10, the next round offers the 6
    // from offset 4. A size of 0 succeeds without any call.
    bool writeAll(int fd, const void* data, size_t size) override {
        const char* p = static_cast<const char*>(data);
        size_t left = size;
        while (left > 0) {
            ssize_t n = ::write(fd, p, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return false;
            if (n == 0) {
                // No byte taken and no error reported: say what a full disk says.
                errno = ENOSPC;
                return false;
            }
            p += n;
            left -= static_cast<size_t>(n);
        }
        return true;
    }

    bool sync(int fd) override { return ::fsync(fd) == 0; }

    // Not repeated on EINTR: Linux has released the descriptor by then, and its number may already
    // belong to a file another thread opened.
    bool close(int fd) override { return ::close(fd) == 0; }

    bool rename(const std::string& from, const std::string& to) override {
        return ::rename(from.c_str(), to.c_str()) == 0;
    }

    bool link(const std::string& from, const std::string& to) override {
        return ::link(from.c_str(), to.c_str()) == 0;
    }

    bool syncDirectory(const std::string& path) override {
        return OnOpened(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, ::fsync);
    }

    bool syncFile(const std::string& path) override { return OnOpened(path, O_RDONLY | O_CLOEXEC, ::fsync); }

    bool removeFile(const std::string& path) override {
        struct stat st;
        // lstat looks at the link itself, so a link to a folder is not refused here and unlink
        // removes just the link.
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return false;
        return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    }

    bool createDirectories(const std::string& path) override {
        std::error_code ec;
        fs::create_directories(path, ec);
        // The outcome is judged by what is there, not by `ec`, so a folder that already existed or
        // that another thread made first counts as success.
        return isDirectory(path);
    }

    bool removeTree(const std::string& path) override {
        std::error_code ec;
        struct stat st;
        // As lstat does not follow links, a link to a folder is refused below and its target's
        // contents stay.
        if (::lstat(path.c_str(), &st) != 0)
            return errno == ENOENT;
        if (!S_ISDIR(st.st_mode))
            return false;
        fs::remove_all(path, ec);
        return !ec && ::lstat(path.c_str(), &st) != 0;
    }
};

}  // namespace

bool FileSystem::IsTemporaryName(const std::string& name) {
    const size_t tail = kTemporaryMarkSize + kTemporaryLetters;
    // The tail is 5 + 8 = 13 characters, and a name must be longer, since a target name stands
    // before the mark. In "a.tmp-abcd1234", 14 long, the mark is compared at index 1 and the
    // letters are checked from index 6.
    if (name.size() <= tail || name.compare(name.size() - tail, kTemporaryMarkSize, kTemporaryMark) != 0)
        return false;
    for (size_t i = name.size() - kTemporaryLetters; i < name.size(); ++i) {
        // strchr also finds the terminating zero of kLetters, so a zero byte in the name has to be
        // rejected separately.
        if (!std::strchr(kLetters, name[i]) || name[i] == '\0')
            return false;
    }
    return true;
}

FileSystem* FileSystem::Real() {
    // Left undeleted because detached threads, such as those removing folders or flushing files,
    // may still use it while the process ends.
    static FileSystem* instance = new RealFileSystem;
    return instance;
}

}  // namespace host
