/*
 * Finds files by name along an ordered list of folders and reads, writes and removes them whole
 * with POSIX calls. A read resolves its name with fullPath, then loads the first regular file
 * found. A write takes its path as given, fills a temporary file and renames it over the target.
 * One mutex guards the folder settings, and disk calls run outside it. Setting the package root
 * discards search paths added before, so it has to come first.
 */
#include "platform/files/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>

#include "platform/core/ThreadSafety.h"

namespace fs = std::filesystem;

namespace host {

namespace {

// An empty folder stays empty: turning it into "/" would name the root of the file system.
std::string WithSlash(std::string dir) {
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    return dir;
}

bool IsAbsolute(const std::string& path) {
    return !path.empty() && path[0] == '/';
}

bool IsRegularFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Reads a whole regular file; false when it cannot be opened or read.
template <typename Buffer>
bool ReadWhole(const std::string& path, Buffer* out) {
    if (path.empty())
        return false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    // A folder can be opened read-only too, so the type is checked here, on the descriptor that
    // will be read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    out->clear();
    // The size is only a hint. The loop below runs until read returns 0, so a file that grew
    // meanwhile is still read to its end.
    out->reserve(static_cast<size_t>(st.st_size));
    char chunk[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            // Bytes read before the error are dropped, so a caller never takes part of a file for
            // the whole.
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

// Creates a new file beside `path` with a unique name, mode 0666 less the process umask (as a
// plain create gives; the umask itself is never touched, since it is shared by every thread).
// Returns the descriptor, or -1.
int CreateTemporary(const std::string& path, std::string* temp) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // One generator per thread, so drawing names needs no lock.
    thread_local std::mt19937 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = path + ".tmp-";
        // sizeof counts the closing NUL: 37 - 1 = 36 letters, giving indexes 0 to 35.
        for (int i = 0; i < 8; ++i)
            name += kLetters[random() % (sizeof kLetters - 1)];
        // O_EXCL fails on a name already taken, so two writers never share a temporary file. Only
        // that failure is retried with a new name.
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            *temp = name;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

}  // namespace

struct Files::State {
    mutable Mutex mutex;
    std::string packageRoot GUARDED_BY(mutex);  // ends in "/"
    std::string writablePath GUARDED_BY(mutex);
    std::vector<std::string> searchPaths GUARDED_BY(mutex);  // [0] is the package root
};

Files& Files::Get() {
    // Never deleted, so code that runs during exit can still use it.
    static Files* instance = new Files;
    return *instance;
}

Files::Files() : state_(new State) {
    std::error_code ec;
    std::string cwd = fs::current_path(ec).string();
    state_->packageRoot = WithSlash(ec ? std::string("./") : cwd);
    state_->searchPaths = {state_->packageRoot};
}

void Files::setPackageRoot(const std::string& dir) {
    MutexLock lock(state_->mutex);
    state_->packageRoot = WithSlash(dir.empty() ? std::string("./") : dir);
    state_->searchPaths = {state_->packageRoot};
}

const std::string& Files::packageRoot() const {
    // Only its writers take the lock: a reference handed out cannot be guarded.
    return UncheckedRead(state_->packageRoot);
}

void Files::setWritablePath(const std::string& dir) {
    std::string path = WithSlash(dir);
    if (!path.empty())
        createDirectory(path);
    MutexLock lock(state_->mutex);
    state_->writablePath = path;
}

std::string Files::writablePath() const {
    MutexLock lock(state_->mutex);
    return state_->writablePath;
}

std::vector<std::string> Files::searchPaths() const {
    MutexLock lock(state_->mutex);
    return state_->searchPaths;
}

void Files::addSearchPath(const std::string& path) {
    MutexLock lock(state_->mutex);
    // With the root "/app/", "img" becomes "/app/img/" while "/data" becomes "/data/". Duplicates
    // are kept.
    std::string entry = IsAbsolute(path) ? path : state_->packageRoot + path;
    state_->searchPaths.push_back(WithSlash(entry));
}

void Files::resetSearchPaths() {
    MutexLock lock(state_->mutex);
    state_->searchPaths = {state_->packageRoot};
}

std::string Files::fullPath(const std::string& name) const {
    if (name.empty())
        return "";
    if (IsAbsolute(name))
        return IsRegularFile(name) ? name : "";
    // Loops over a copy, so the mutex is not held during the disk checks.
    for (const std::string& dir : searchPaths()) {
        std::string candidate = dir + name;
        if (IsRegularFile(candidate))
            return candidate;
    }
    return "";
}

bool Files::exists(const std::string& name) const {
    return !fullPath(name).empty();
}

bool Files::isDirectory(const std::string& path) const {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Files::readText(const std::string& name) const {
    std::string text;
    // A name not found arrives as "", which ReadWhole refuses. An empty file gives the same result
    // as a missing one; exists tells them apart.
    if (!ReadWhole(fullPath(name), &text))
        text.clear();
    return text;
}

std::vector<uint8_t> Files::readBytes(const std::string& name) const {
    std::vector<uint8_t> bytes;
    if (!ReadWhole(fullPath(name), &bytes))
        bytes.clear();
    return bytes;
}

bool Files::writeBytes(const std::string& path, const void* data, size_t size) const {
    if (path.empty() || path.back() == '/')
        return false;
    // The temporary file lives beside the target so the rename stays on one file system and
    // replaces the target in one step: readers see the old or the new file, never a part.
    std::string temp;
    int fd = CreateTemporary(path, &temp);
    if (fd < 0)
        return false;
    const char* p = static_cast<const char*>(data);
    size_t left = size;
    bool ok = true;
    while (left > 0) {
        // write may take fewer bytes than asked: if 60 of 100 go out, p moves on by 60 and the
        // next call offers the remaining 40.
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // Flushed before the rename, so the target's name never points at data that has not reached
    // the disk.
    ok = ok && ::fsync(fd) == 0;
    // close stands first so that the descriptor is released even after an earlier failure.
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

bool Files::writeText(const std::string& path, const std::string& text) const {
    return writeBytes(path, text.data(), text.size());
}

bool Files::createDirectory(const std::string& path) const {
    if (path.empty())
        return false;
    std::error_code ec;
    fs::create_directories(path, ec);
    // create_directories also returns false for a folder that already existed, so the outcome is
    // checked on disk instead.
    return isDirectory(path);
}

bool Files::removeDirectory(const std::string& path) const {
    if (path.empty())
        return false;
    std::error_code ec;
    struct stat st;
    // lstat does not follow links: a link to a folder is refused below, and the folder it points
    // to keeps its contents. A path already missing counts as removed.
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return false;
    fs::remove_all(path, ec);
    return !ec && ::lstat(path.c_str(), &st) != 0;
}

bool Files::removeFile(const std::string& path) const {
    if (path.empty())
        return false;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return false;
    // errno is looked at only when unlink failed; a file that was already missing counts as
    // success.
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace host
