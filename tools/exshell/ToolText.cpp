/*
 * Puts names in quotes and computes MD5 digests, of bytes in memory or of a file streamed through
 * a running digest.
 */
#include "exshell/ToolText.h"

#include "exshell/FileIo.h"
#include "kiv/MD5Util.h"

namespace exshell {

std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

std::string Md5(const std::string& bytes) {
    return Kiv::MD5Util::Encode(bytes.data(), bytes.size());
}

}  // namespace exshell

namespace exshell {

bool FileMd5(const std::string& path, std::string* md5, uint64_t* size) {
    Kiv::MD5Util digest;
    digest.start();
    uint64_t total = 0;
    // The size is summed from the hashed chunks, so both results describe the same bytes; a failed
    // read leaves the outputs untouched.
    const bool ok = ReadInChunks(path, kStreamChunk, [&](const char* data, size_t n) {
        digest.update(data, n);
        total += n;
    });
    if (!ok)
        return false;
    *md5 = digest.finish();
    *size = total;
    return true;
}

}  // namespace exshell
