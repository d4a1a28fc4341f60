/*
 * Passes file operations to the real disk while counting and journalling them, and makes chosen
 * ones report failure. Each counted operation first asks fails(), which advances the counters,
 * checks them against the armed fault and records the outcome. When a failure is due the real call
 * is skipped, except that a write still writes half its bytes and a close still closes. One mutex
 * guards the shared state and is not held during real disk calls.
 */
#include "support/FaultyFileSystem.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/files/Files.h"
#include "support/hooks/TestHooks.h"

namespace fs = std::filesystem;

namespace testing_support {

// The names stand in the order of Op, which indexes them. An Op added without a name here leaves a
// null pointer, from which summary() would build a std::string.
const char* FaultyFileSystem::Name(Op op) {
    static const char* const kNames[kOps] = {"Read",       "Create",        "Write",      "Sync",
                                             "Close",      "Rename",        "RemoveFile", "CreateDirectory",
                                             "RemoveTree", "SyncDirectory", "SyncFile"};
    return kNames[static_cast<size_t>(op)];
}

// N counts from construction, not from this call. After five writes, failNth(Op::Write, 3) fails
// nothing, while its sticky form fails the sixth, since 6 >= 3. To hit the next write, pass
// count(Op::Write) + 1.
void FaultyFileSystem::failNth(Op op, int n, bool sticky) {
    host::MutexLock lock(mutex_);
    armed_ = true;
    byMutation_ = false;
    target_ = op;
    nth_ = n;
    sticky_ = sticky;
}

void FaultyFileSystem::failNthMutation(int n, bool sticky) {
    host::MutexLock lock(mutex_);
    armed_ = true;
    byMutation_ = true;
    nth_ = n;
    sticky_ = sticky;
}

// Only disarms: counters and journal are kept, so a later N still counts from construction.
void FaultyFileSystem::clearFault() {
    host::MutexLock lock(mutex_);
    armed_ = false;
}

void FaultyFileSystem::setFreeSpace(uint64_t bytes) {
    host::MutexLock lock(mutex_);
    fakeFreeSpace_ = true;
    freeSpace_ = bytes;
}

void FaultyFileSystem::realFreeSpace() {
    host::MutexLock lock(mutex_);
    fakeFreeSpace_ = false;
}

int FaultyFileSystem::count(Op op) const {
    host::MutexLock lock(mutex_);
    return counts_[static_cast<size_t>(op)];
}

int FaultyFileSystem::mutations() const {
    host::MutexLock lock(mutex_);
    return mutations_;
}

int FaultyFileSystem::failures() const {
    host::MutexLock lock(mutex_);
    return failures_;
}

std::string FaultyFileSystem::summary() const {
    host::MutexLock lock(mutex_);
    std::string out;
    for (size_t i = 0; i < kOps; ++i) {
        if (!out.empty())
            out += ", ";
        out += std::string(Name(static_cast<Op>(i))) + " " + std::to_string(counts_[i]);
    }
    return out + "; failed " + std::to_string(failures_);
}

std::vector<FaultyFileSystem::Entry> FaultyFileSystem::journal() const {
    host::MutexLock lock(mutex_);
    return journal_;
}

bool FaultyFileSystem::fails(Op op, const std::string& path) {
    host::MutexLock lock(mutex_);
    int n = ++counts_[static_cast<size_t>(op)];
    if (op != Op::Read)
        ++mutations_;
    bool fail = false;
    if (armed_ && byMutation_) {
        // With failNthMutation(2), the run Create, Read, Write takes mutations_ through 1, 1, 2
        // and the Write fails. A Read right after it still sees 2, so it has to be ruled out by
        // its kind.
        fail = op != Op::Read && (sticky_ ? mutations_ >= nth_ : mutations_ == nth_);
    } else if (armed_ && op == target_) {
        fail = sticky_ ? n >= nth_ : n == nth_;
    }
    journal_.push_back(Entry{op, path, fail});
    if (fail) {
        ++failures_;
        errno = op == Op::Write ? ENOSPC : EIO;
    }
    return fail;
}

bool FaultyFileSystem::fails(Op op, int fd) {
    std::string path;
    {
        // The lock ends with this block because the other overload takes it again. An unknown
        // descriptor is still counted, with an empty path.
        host::MutexLock lock(mutex_);
        auto it = open_.find(fd);
        if (it != open_.end())
            path = it->second;
    }
    return fails(op, path);
}

bool FaultyFileSystem::isRegularFile(const std::string& path) {
    return real_.isRegularFile(path);
}

bool FaultyFileSystem::isDirectory(const std::string& path) {
    return real_.isDirectory(path);
}

bool FaultyFileSystem::freeSpace(const std::string& path, uint64_t* bytes) {
    {
        host::MutexLock lock(mutex_);
        if (fakeFreeSpace_) {
            *bytes = freeSpace_;
            return true;
        }
    }
    return real_.freeSpace(path, bytes);
}

bool FaultyFileSystem::listDirectory(const std::string& path, std::vector<std::string>* names) {
    return real_.listDirectory(path, names);
}

bool FaultyFileSystem::fileTimes(const std::string& path, uint64_t* size, int64_t* modifiedNs) {
    return real_.fileTimes(path, size, modifiedNs);
}

bool FaultyFileSystem::readWhole(const std::string& path, std::string* out) {
    if (fails(Op::Read, path)) {
        // Emptied so that old contents can't pass for the file's.
        out->clear();
        return false;
    }
    return real_.readWhole(path, out);
}

bool FaultyFileSystem::readWhole(const std::string& path, std::vector<uint8_t>* out) {
    if (fails(Op::Read, path)) {
        out->clear();
        return false;
    }
    return real_.readWhole(path, out);
}

bool FaultyFileSystem::readPieces(const std::string& path,
                                  const std::function<bool(const uint8_t*, size_t)>& each) {
    if (fails(Op::Read, path))
        return false;
    return real_.readPieces(path, each);
}

int FaultyFileSystem::createTemporary(const std::string& path, std::string* temp) {
    if (fails(Op::Create, path))
        return -1;
    int fd = real_.createTemporary(path, temp);
    if (fd >= 0) {
        host::MutexLock lock(mutex_);
        // Stores the target, not the temporary name, so that later steps on the descriptor are
        // journalled under the path the caller asked for.
        open_[fd] = path;
    }
    return fd;
}

int FaultyFileSystem::createFile(const std::string& path) {
    if (fails(Op::Create, path))
        return -1;
    int fd = real_.createFile(path);
    if (fd >= 0) {
        host::MutexLock lock(mutex_);
        open_[fd] = path;
    }
    return fd;
}

bool FaultyFileSystem::writeAll(int fd, const void* data, size_t size) {
    if (fails(Op::Write, fd)) {
        // As a full disk does: part of the bytes arrive before the error.
        real_.writeAll(fd, data, size / 2);
        // Set again because the real write may have changed errno since fails() set it.
        errno = ENOSPC;
        return false;
    }
    return real_.writeAll(fd, data, size);
}

bool FaultyFileSystem::sync(int fd) {
    return !fails(Op::Sync, fd) && real_.sync(fd);
}

bool FaultyFileSystem::close(int fd) {
    // Asked before the entry is erased, since fails() looks up the path in open_.
    bool failed = fails(Op::Close, fd);
    {
        host::MutexLock lock(mutex_);
        // Erased before the real close: once the descriptor is released, another thread can get
        // the same number, and its new entry would be lost.
        open_.erase(fd);
    }
    bool closed = real_.close(fd);
    if (failed)
        errno = EIO;
    return closed && !failed;
}

bool FaultyFileSystem::rename(const std::string& from, const std::string& to) {
    return !fails(Op::Rename, to) && real_.rename(from, to);
}

bool FaultyFileSystem::removeFile(const std::string& path) {
    return !fails(Op::RemoveFile, path) && real_.removeFile(path);
}

bool FaultyFileSystem::createDirectories(const std::string& path) {
    return !fails(Op::CreateDirectory, path) && real_.createDirectories(path);
}

bool FaultyFileSystem::removeTree(const std::string& path) {
    return !fails(Op::RemoveTree, path) && real_.removeTree(path);
}

bool FaultyFileSystem::syncDirectory(const std::string& path) {
    return !fails(Op::SyncDirectory, path) && real_.syncDirectory(path);
}

bool FaultyFileSystem::syncFile(const std::string& path) {
    return !fails(Op::SyncFile, path) && real_.syncFile(path);
}

FaultyFileSystem::Installed::Installed() {
    host::TestHooks::UseFileSystem(&fs_);
}

FaultyFileSystem::Installed::~Installed() {
    // Runs before fs_ is destroyed, so the hook is not left pointing at a dead object.
    host::TestHooks::UseFileSystem(nullptr);
}

std::vector<std::string> TemporariesUnder(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return out;
    // The error_code forms don't throw; an error while walking ends the loop, and the names found
    // so far are returned.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // The real file system names the temporary file of an atomic write after its target.
        if (it->path().filename().string().find(".tmp-") != std::string::npos)
            out.push_back(fs::relative(it->path(), dir).string());
    }
    return out;
}

std::string LeaveTemporary(const std::string& target, const std::string& content) {
    // Goes straight to the real file system, so these steps are neither counted nor failed while a
    // FaultyFileSystem is installed.
    host::FileSystem& real = *host::FileSystem::Real();
    std::string temp;
    int fd = real.createTemporary(target, &temp);
    if (fd < 0)
        return "";
    bool written = real.writeAll(fd, content.data(), content.size());
    // close() stands first in the condition so that the descriptor is released even after a failed
    // write.
    return real.close(fd) && written ? temp : "";
}

}  // namespace testing_support
