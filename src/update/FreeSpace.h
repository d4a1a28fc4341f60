// The free-space rule for bodies the content update writes (the script package, resource files):
// the writable file system must hold the body plus a reserve, so a nearly full disk fails that one
// write before it starts, instead of part-way, and leaves room for the app's own small writes.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace free_space {

// Room kept free beyond the body itself.
constexpr uint64_t kReserveBytes = 4 * 1024 * 1024;

struct Room {
    bool enough = true;
    uint64_t free = 0;    // bytes free on the writable file system
    uint64_t needed = 0;  // the body plus kReserveBytes
};

// Whether the writable file system has room for a body of `bodyBytes`. A file system that cannot
// be asked counts as having room: the write's own failure then reports the fault.
Room Check(uint64_t bodyBytes);

// The one line (error priority) that says why the body for `path` was not written.
void Report(const std::string& path, const Room& room);

}  // namespace free_space
