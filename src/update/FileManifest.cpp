#include "update/FileManifest.h"

#include <zlib.h>

#include <algorithm>
#include <utility>

#include "update/ContentFormat.h"

namespace file_manifest {

namespace {

bool Refuse(const std::string& text, std::string* why) {
    if (why)
        *why = text;
    return false;
}

bool ReadNumber(const std::string& token, uint64_t* out) {
    if (token.empty() || token.size() > 19 || (token.size() > 1 && token[0] == '0'))
        return false;
    uint64_t n = 0;
    for (char c : token) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    *out = n;
    return true;
}

// The next space-separated token of `line` from `at`.
bool Token(const std::string& line, size_t* at, std::string* out) {
    const size_t space = line.find(' ', *at);
    if (space == std::string::npos || space == *at)
        return false;
    *out = line.substr(*at, space - *at);
    *at = space + 1;
    return true;
}

}  // namespace

std::string ManifestName(const std::string& sha256) {
    return "files-" + sha256 + ".txt";
}

std::string StoreName(const std::string& sha256) {
    return std::string(kStoreFolder) + sha256 + kStoreSuffix;
}

bool IsSha256(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::string WriteManifest(std::vector<Entry> entries) {
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
    std::string text = std::string(kHeader) + "\n";
    for (const Entry& e : entries) {
        text +=
            e.sha256 + " " + std::to_string(e.size) + " " + std::to_string(e.stored) + " " + e.path + "\n";
    }
    return text;
}

bool ReadManifest(const char* data, size_t size, std::vector<Entry>* out, std::string* why) {
    out->clear();
    if (!data || size == 0)
        return Refuse("is empty", why);
    if (size > kMaxManifestBytes)
        return Refuse("is larger than " + std::to_string(kMaxManifestBytes) + " bytes", why);
    const std::string text(data, size);
    size_t at = 0;
    size_t lineNo = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos)
            return Refuse("does not end with a line end", why);
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        ++lineNo;
        if (lineNo == 1) {
            if (line != kHeader)
                return Refuse("does not begin with \"" + std::string(kHeader) + "\"", why);
            continue;
        }
        const std::string where = "line " + std::to_string(lineNo) + " ";
        Entry e;
        size_t pos = 0;
        std::string size_text, stored_text;
        if (!Token(line, &pos, &e.sha256) || !Token(line, &pos, &size_text) ||
            !Token(line, &pos, &stored_text) || !IsSha256(e.sha256) || !ReadNumber(size_text, &e.size) ||
            !ReadNumber(stored_text, &e.stored))
            return Refuse(where + "is not \"SHA256 SIZE STORED PATH\"", why);
        e.path = line.substr(pos);
        if (e.path.empty() || e.path.find('\r') != std::string::npos || e.path.back() == '/' ||
            e.path.find('\0') != std::string::npos || !content_format::IsInsideName(e.path) ||
            e.path.find("//") != std::string::npos)
            return Refuse(where + "names a path outside the script folder", why);
        if (e.path == kInstalledName)
            return Refuse(where + "names the reserved " + kInstalledName, why);
        if (e.size > kMaxFileBytes || e.stored > kMaxFileBytes)
            return Refuse(where + "names a file larger than " + std::to_string(kMaxFileBytes) + " bytes",
                          why);
        if (!out->empty() && !(out->back().path < e.path))
            return Refuse(where + "is out of order or repeats a path", why);
        out->push_back(std::move(e));
    }
    if (lineNo == 0)
        return Refuse("is empty", why);
    // A file and a folder of the same name cannot both be installed.
    for (size_t i = 0; i + 1 < out->size(); ++i) {
        const std::string& a = (*out)[i].path;
        const std::string& b = (*out)[i + 1].path;
        if (b.size() > a.size() && b.compare(0, a.size(), a) == 0 && b[a.size()] == '/') {
            out->clear();
            return Refuse("names " + a + " both as a file and as a folder", why);
        }
    }
    return true;
}

bool Compress(const void* data, size_t size, std::string* out) {
    uLongf bound = compressBound(static_cast<uLong>(size));
    out->resize(bound);
    if (compress2(reinterpret_cast<Bytef*>(&(*out)[0]), &bound, static_cast<const Bytef*>(data),
                  static_cast<uLong>(size), Z_BEST_COMPRESSION) != Z_OK) {
        out->clear();
        return false;
    }
    out->resize(bound);
    return true;
}

struct Expander::State {
    State(uint64_t size, Write write) : size(size), write(std::move(write)) {}
    ~State() {
        if (started)
            inflateEnd(&z);
    }
    bool notStored(std::string* why) const {
        return Refuse("is not a stored form of " + std::to_string(size) + " bytes", why);
    }

    uint64_t size;
    Write write;
    z_stream z{};
    bool started = false;
    bool ended = false;
    uint64_t taken = 0;     // bytes of the stored form fed so far
    uint64_t produced = 0;  // bytes it expanded to so far
    std::vector<Bytef> buffer;
};

Expander::Expander(uint64_t size, Write write) : state_(std::make_unique<State>(size, std::move(write))) {}

Expander::~Expander() = default;

bool Expander::feed(const void* data, size_t size, std::string* why) {
    State& s = *state_;
    s.taken += size;
    if (s.size > kMaxFileBytes || s.taken > kMaxFileBytes)
        return Refuse("is larger than " + std::to_string(kMaxFileBytes) + " bytes", why);
    if (!s.started) {
        if (inflateInit(&s.z) != Z_OK)
            return Refuse("cannot be expanded", why);
        s.started = true;
        s.buffer.resize(kExpandChunk);
    }
    if (size == 0)
        return true;
    // Bytes after the end of the stream are not part of a stored form.
    if (s.ended)
        return s.notStored(why);
    s.z.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    s.z.avail_in = static_cast<uInt>(size);
    for (;;) {
        s.z.next_out = s.buffer.data();
        s.z.avail_out = static_cast<uInt>(s.buffer.size());
        const int result = inflate(&s.z, Z_NO_FLUSH);
        // Z_BUF_ERROR: no progress was possible, the stream needs the next piece.
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
            return s.notStored(why);
        const size_t got = s.buffer.size() - s.z.avail_out;
        if (got > s.size - s.produced)
            return s.notStored(why);
        s.produced += got;
        if (got > 0 && !s.write(s.buffer.data(), got))
            return false;
        if (result == Z_STREAM_END) {
            s.ended = true;
            return s.z.avail_in == 0 || s.notStored(why);
        }
        // A buffer left with room means inflate took all it could of this piece.
        if (s.z.avail_out != 0)
            return true;
    }
}

bool Expander::finish(std::string* why) {
    const State& s = *state_;
    if (s.size > kMaxFileBytes)
        return Refuse("is larger than " + std::to_string(kMaxFileBytes) + " bytes", why);
    if (!s.ended || s.produced != s.size)
        return s.notStored(why);
    return true;
}

bool Expand(const void* data, size_t storedSize, uint64_t size, std::string* out, std::string* why) {
    out->clear();
    if (size > kMaxFileBytes || storedSize > kMaxFileBytes)
        return Refuse("is larger than " + std::to_string(kMaxFileBytes) + " bytes", why);
    // The expander hands on only bytes within `size`, so this never grows past it.
    out->reserve(static_cast<size_t>(size));
    Expander expander(size, [out](const void* piece, size_t n) {
        out->append(static_cast<const char*>(piece), n);
        return true;
    });
    if (!expander.feed(data, storedSize, why) || !expander.finish(why)) {
        out->clear();
        return false;
    }
    return true;
}

}  // namespace file_manifest
