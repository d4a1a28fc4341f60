// Whole-file reads and writes for the host program's tools (plain paths, no search paths).
#pragma once

#include <string>

namespace exshell {

// False when the path is not a readable regular file.
bool ReadWholeFile(const std::string& path, std::string* out);
// Writes to a temporary file beside the target, then renames it over the target. A link in
// place of the temporary file is removed, never written through.
bool WriteWholeFile(const std::string& path, const std::string& bytes);
// Writes all of `bytes` to the open descriptor `fd`, retrying short and interrupted writes.
// False at the first write that fails (errno tells why).
bool WriteAllTo(int fd, const std::string& bytes);

}  // namespace exshell
