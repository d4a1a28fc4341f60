// Whole-file reads and writes for the host program's tools (plain paths, no search paths).
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace exshell {

// False when the path is not a readable regular file.
bool ReadWholeFile(const std::string& path, std::string* out);
// Writes to a temporary file beside the target, then renames it over the target. A link in
// place of the temporary file is removed, never written through.
bool WriteWholeFile(const std::string& path, const std::string& bytes);
// Reads the regular file at `path` in chunks of at most `chunk` bytes, calling `each` with every
// one in order: memory stays flat in the file's size. False when it is not a readable regular file
// or a read fails.
bool ReadInChunks(const std::string& path, size_t chunk,
                  const std::function<void(const char*, size_t)>& each);
// As WriteWholeFile, with the bytes from `fill`, which writes them to the open descriptor it is
// given and returns false to give up (the target then stays as it was).
bool WriteFileWith(const std::string& path, const std::function<bool(int fd)>& fill);
// Writes all of `bytes` to the open descriptor `fd`, retrying short and interrupted writes.
// False at the first write that fails (errno tells why).
bool WriteAllTo(int fd, const std::string& bytes);
bool WriteAllTo(int fd, const char* data, size_t size);

}  // namespace exshell
