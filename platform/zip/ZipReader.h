// Reads a zip archive held in memory (the caller keeps the buffer alive while the reader lives) or
// in a file (read as entries are, so memory stays flat; the file must not change while the reader
// lives).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace host {

class ZipReader {
  public:
    // Null (with a log line) when the bytes are not a zip archive.
    static std::unique_ptr<ZipReader> OpenFromBuffer(const void* data, size_t size);
    // Null (with a log line) when the file is missing, unreadable, empty or not a zip archive.
    static std::unique_ptr<ZipReader> OpenFile(const std::string& path);
    ~ZipReader();

    // Entry names in archive order: firstName(), then nextName() until it returns "".
    std::string firstName();
    std::string nextName();
    // Reads the whole entry named by the last firstName()/nextName(); false on any read error
    // (corrupt data, CRC mismatch).
    bool readCurrent(std::vector<uint8_t>& out);
    // The same entry handed over in pieces as it is unpacked, so a large one is never held whole:
    // false on any read error, or when `each` stops the read by returning false (the pieces so far
    // are then not the entry).
    bool readCurrent(const std::function<bool(const uint8_t* data, size_t size)>& each);
    // The size the archive declares for that entry: a hint (the bytes read decide), 0 when unknown.
    uint64_t declaredSize() const;
    // The bytes that entry takes in the archive, as the archive declares them; 0 when unknown.
    uint64_t compressedSize() const;
    size_t entryCount() const;

    static bool IsFolder(const std::string& name) { return !name.empty() && name.back() == '/'; }

  private:
    ZipReader() = default;
    struct State;
    State* state_ = nullptr;
};

}  // namespace host
