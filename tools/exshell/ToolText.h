// Small helpers the commands share for what they print and compare. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace exshell {

// `text` in double quotes, as the commands name keys and file names in their findings.
std::string Quoted(const std::string& text);

// The MD5 of `bytes` as 32 lower-case hex digits: the digest a device compares.
std::string Md5(const std::string& bytes);

// The size of a regular file and the MD5 of its bytes, read in chunks: memory stays flat in the
// file's size. False when it cannot be read. Reads the file system.
bool FileMd5(const std::string& path, std::string* md5, uint64_t* size);

// Chunk size for the tools' streamed reads and copies.
constexpr size_t kStreamChunk = 1 << 20;

}  // namespace exshell
