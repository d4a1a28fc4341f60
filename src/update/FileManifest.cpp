#include "update/FileManifest.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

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

bool Expand(const void* data, size_t storedSize, uint64_t size, std::string* out, std::string* why) {
    out->clear();
    if (size > kMaxFileBytes || storedSize > kMaxFileBytes)
        return Refuse("is larger than " + std::to_string(kMaxFileBytes) + " bytes", why);
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (inflateInit(&z) != Z_OK)
        return Refuse("cannot be expanded", why);
    // One byte more than the manifest allows shows a stored form that expands too far.
    out->resize(static_cast<size_t>(size) + 1);
    z.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    z.avail_in = static_cast<uInt>(storedSize);
    z.next_out = reinterpret_cast<Bytef*>(&(*out)[0]);
    z.avail_out = static_cast<uInt>(out->size());
    const int result = inflate(&z, Z_FINISH);
    const uint64_t produced = z.total_out;
    const bool whole = result == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    if (!whole || produced != size) {
        out->clear();
        return Refuse("is not a stored form of " + std::to_string(size) + " bytes", why);
    }
    out->resize(static_cast<size_t>(size));
    return true;
}

}  // namespace file_manifest
