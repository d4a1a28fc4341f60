// The script tree by the file: its manifest and its content-addressed store, as `exshell publish`
// writes them and a device reads them. Below the base address:
//
//   files-SHA256.txt (the descriptor's "files"; SHA256 that of the manifest's own bytes): the
//       line "exshell-files 1", then one line per file, sorted by path:
//       "SHA256 SIZE STORED PATH", where SHA256 is the file's digest (64 lower-case hex digits),
//       SIZE its bytes, STORED the bytes of its stored form and PATH its "/"-separated name in the
//       script folder (to the line end)
//   files/SHA256.z: the file's bytes compressed on their own (zlib, level 9), named by the digest
//       of the uncompressed bytes, so an unchanged file keeps its name and is never rewritten
//
// Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace file_manifest {

constexpr char kHeader[] = "exshell-files 1";
constexpr char kStoreFolder[] = "files/";
constexpr char kStoreSuffix[] = ".z";
// The name a device keeps the installed tree's manifest under, inside the tree, so one rename
// puts the files and their manifest in place together. No published path may take it.
constexpr char kInstalledName[] = ".exshell-files";
// Bounds on what a device accepts from a server.
constexpr size_t kMaxManifestBytes = 16 * 1024 * 1024;
constexpr uint64_t kMaxFileBytes = 256 * 1024 * 1024;

struct Entry {
    std::string path;
    uint64_t size = 0;
    std::string sha256;
    uint64_t stored = 0;
};

// The manifest's file name for a manifest of digest `sha256` ("files-SHA256.txt").
std::string ManifestName(const std::string& sha256);
// The store's name of a file of digest `sha256` ("files/SHA256.z").
std::string StoreName(const std::string& sha256);

// True for 64 lower-case hex digits.
bool IsSha256(const std::string& text);

// The manifest of `entries` (sorted by path here). Every path must pass ReadManifest's checks.
std::string WriteManifest(std::vector<Entry> entries);
// Reads a manifest body. False with `why` (may be null) naming the first fault: a missing header,
// a malformed line, a path that leaves the folder, is reserved or repeats, or entries out of order
// or beyond kMaxFileBytes.
bool ReadManifest(const char* data, size_t size, std::vector<Entry>* out, std::string* why);

// The stored form of `data`. False only when the library fails.
bool Compress(const void* data, size_t size, std::string* out);
// The bytes of a stored form that expands to exactly `size` bytes. False with `why` (may be null)
// set when it is not a whole stored form or expands to any other size; never more than `size`
// bytes are held.
bool Expand(const void* data, size_t storedSize, uint64_t size, std::string* out, std::string* why);

// Expand for a stored form taken piece by piece, handing the bytes on in pieces as they come, so
// neither form is ever held whole: only a fixed buffer of kExpandChunk bytes. One per stored form,
// used by one thread at a time.
constexpr size_t kExpandChunk = 64 * 1024;
class Expander {
  public:
    // Takes the next expanded piece; false to stop (the expansion then fails).
    using Write = std::function<bool(const void* data, size_t size)>;
    // `size`: the bytes the stored form must expand to. `write` is called only with bytes within it.
    Expander(uint64_t size, Write write);
    ~Expander();
    Expander(const Expander&) = delete;
    Expander& operator=(const Expander&) = delete;

    // The next piece of the stored form. False when the stored form is refused, with `why` (may be
    // null) set as Expand words it, or when `write` returned false (`why` left as it was). No call
    // may follow a false one.
    bool feed(const void* data, size_t size, std::string* why);
    // After the last piece: true when the stored form ended there and gave exactly `size` bytes;
    // else false with `why` (may be null) set as Expand words it.
    bool finish(std::string* why);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace file_manifest
