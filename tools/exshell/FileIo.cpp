/*
 * Reads and writes whole files through plain paths for the other tools. Writing funnels into
 * WriteFileWith, which fills a ".part" file and renames it into place, so a reader of the target
 * sees the old content or the new, never half of either.
 */
#include "exshell/FileIo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace fs = std::filesystem;

namespace exshell {

bool WriteAllTo(int fd, const std::string& bytes) {
    return WriteAllTo(fd, bytes.data(), bytes.size());
}

bool WriteAllTo(int fd, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        // A signal arrived before any byte moved, so done still holds and the same range is tried
        // again.
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too, otherwise the loop could spin without progress.
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool ReadWholeFile(const std::string& path, std::string* out) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return false;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool ReadInChunks(const std::string& path, size_t chunk,
                  const std::function<void(const char*, size_t)>& each) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string buffer(chunk, '\0');
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        // Zero is the end of the file and a success; on a negative result, chunks already handed
        // to each are not taken back.
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        each(buffer.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    return ok;
}

bool WriteWholeFile(const std::string& path, const std::string& bytes) {
    return WriteFileWith(path, [&bytes](int fd) { return WriteAllTo(fd, bytes); });
}

bool WriteFileWith(const std::string& path, const std::function<bool(int fd)>& fill) {
    // Beside the target, so the rename stays within one file system.
    std::string temp = path + ".part";
    // A leftover temporary file goes first, and the new one must be created afresh: a link
    // planted under the temporary name would otherwise carry the bytes to wherever it points.
    ::unlink(temp.c_str());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    bool ok = fill(fd);
    // close() stands first so that it runs even when fill failed; it can also report a late write
    // error.
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        std::remove(temp.c_str());
        return false;
    }
    std::error_code ec;
    fs::rename(temp, path, ec);
    if (ec) {
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace exshell
