/*
 * Builds and parses the small text bodies an update is described by, and checks the names they
 * carry. The lists side pairs WriteLists with ReadLists, which takes its version through
 * LeadingInt, while ContentVersion computes the number that can be passed to WriteLists and
 * WriteVersion. JSON goes one way only: the descriptor and the catalogue are written here through
 * a rapidjson writer and closed by Finish. No function keeps state between calls, so results
 * depend on the arguments and the build's key alone.
 */
#include "update/ContentFormat.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "kiv/MD5Util.h"

#ifndef EXSHELL_SCRIPT_KEY
#error "EXSHELL_SCRIPT_KEY must be set by the build"
#endif

namespace ExContent {

namespace {

bool IsDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}

std::string Finish(const rapidjson::StringBuffer& buffer) {
    return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

}  // namespace

const char* DefaultScriptKey() {
    return EXSHELL_SCRIPT_KEY;
}

// Parsing stops at the first byte that is no digit, so " -12ab" gives -12, while "-" and "x5" give
// 0.
int LeadingInt(const char* data, size_t size) {
    size_t i = 0;
    while (i < size && IsSpace(static_cast<unsigned char>(data[i])))
        ++i;
    bool negative = false;
    if (i < size && (data[i] == '+' || data[i] == '-')) {
        negative = data[i] == '-';
        ++i;
    }
    if (i >= size || !IsDigit(static_cast<unsigned char>(data[i])))
        return 0;
    // Like a stream: out-of-range values come out as the nearest representable one.
    const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    long long value = 0;
    for (; i < size && IsDigit(static_cast<unsigned char>(data[i])); ++i) {
        // Digits past the limit are consumed but no longer added. The value therefore peaks at
        // 21474836489 (2147483648 * 10 + 9), which a long long holds however many digits follow.
        if (value <= limit)
            value = value * 10 + (data[i] - '0');
    }
    if (value > limit)
        value = limit;
    return static_cast<int>(negative ? -value : value);
}

// The first fault found wins. The slash test comes before IsInsideName, which rejects a leading
// slash too, so that "/a" is not reported as a ".." segment.
NameFault CheckName(const std::string& name) {
    if (name.empty())
        return NameFault::kEmpty;
    for (unsigned char c : name) {
        if (IsSpace(c))
            return NameFault::kWhiteSpace;
    }
    if (name[0] == '/')
        return NameFault::kLeadingSlash;
    return IsInsideName(name) ? NameFault::kNone : NameFault::kDotDotSegment;
}

bool IsInsideName(const std::string& name) {
    if (!name.empty() && name[0] == '/')
        return false;
    size_t start = 0;
    while (true) {
        size_t slash = name.find('/', start);
        size_t end = slash == std::string::npos ? name.size() : slash;
        // Whole segments are compared: "a/../b" fails, "a..b" passes. After a trailing slash,
        // start equals the name's size, which compare still accepts as an empty segment.
        if (name.compare(start, end - start, "..") == 0)
            return false;
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
}

bool ReadLists(const char* data, size_t size, Lists* out) {
    out->version = 0;
    out->entries.clear();
    size_t pos = 0;
    auto nextToken = [&](std::string* token) {
        while (pos < size && IsSpace(static_cast<unsigned char>(data[pos])))
            ++pos;
        if (pos >= size)
            return false;
        size_t start = pos;
        while (pos < size && !IsSpace(static_cast<unsigned char>(data[pos])))
            ++pos;
        token->assign(data + start, pos - start);
        return true;
    };
    std::string first;
    if (!nextToken(&first))
        return false;
    out->version = LeadingInt(first.data(), first.size());
    ListsEntry entry;
    // An entry is stored only when both tokens were read, so "7 a.png d1 b.png" yields version 7
    // and the single pair a.png, d1.
    while (nextToken(&entry.name) && nextToken(&entry.md5))
        out->entries.push_back(entry);
    return true;
}

std::string WriteLists(int version, const std::vector<ListsEntry>& entries) {
    std::string text = std::to_string(version) + "\n";
    for (const ListsEntry& e : entries)
        text += e.name + " " + e.md5 + "\n";
    return text;
}

// Sorting a copy makes the number independent of the caller's order. Changing the line format here
// would give unchanged directories new versions.
int ContentVersion(const std::vector<ListsEntry>& entries) {
    std::vector<ListsEntry> sorted = entries;
    std::sort(sorted.begin(), sorted.end(),
              [](const ListsEntry& a, const ListsEntry& b) { return a.name < b.name; });
    std::string body;
    for (const ListsEntry& e : sorted)
        body += e.name + " " + e.md5 + "\n";
    const std::string digest = Kiv::MD5Util::Encode(body.data(), body.size());
    // The first eight hex digits make 32 bits, and the mask drops the top one so the result fits a
    // positive int: "ffffffff" becomes 2147483647, and "80000000" becomes 0, which is then
    // replaced by 1.
    const uint32_t folded = static_cast<uint32_t>(std::stoul(digest.substr(0, 8), nullptr, 16)) & 0x7fffffffu;
    // 0 is what a device reads from a missing or broken "version" file.
    return folded == 0 ? 1 : static_cast<int>(folded);
}

// Only the last dot counts, so "a.tar.gz" becomes "a.tar-MD5.gz". A dot in first place starts no
// extension: ".conf" becomes ".conf-MD5".
std::string DigestName(const std::string& name, const std::string& md5) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return name + "-" + md5;
    return name.substr(0, dot) + "-" + md5 + name.substr(dot);
}

std::string WriteVersion(int version) {
    return std::to_string(version) + "\n";
}

std::string WriteDescriptor(const std::string& zip, const std::string& md5, const std::string& sha256) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartObject();
    w.Key(kDescriptorZip);
    w.String(zip.c_str());
    w.Key(kDescriptorMd5);
    w.String(md5.c_str());
    if (!sha256.empty()) {
        w.Key(kDescriptorSha256);
        w.String(sha256.c_str());
    }
    w.EndObject();
    return Finish(buffer);
}

int ParallelRequests(bool present, bool isInteger, long long value) {
    if (!present || !isInteger || value < 2)
        return 1;
    // The cap is applied before narrowing, so a huge long long cannot wrap: 40 gives 16.
    return value > kMaxParallel ? kMaxParallel : static_cast<int>(value);
}

std::string WriteCatalogue(const std::string& url, const std::vector<std::string>& list,
                           const std::vector<std::vector<std::string>>& games, int parallel) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartObject();
    w.Key(kCatalogueUrl);
    w.String(url.c_str());
    w.Key(kCatalogueList);
    w.StartArray();
    for (const std::string& name : list)
        w.String(name.c_str());
    w.EndArray();
    w.Key(kCatalogueGames);
    w.StartArray();
    for (const auto& game : games) {
        w.StartArray();
        for (const std::string& name : game)
            w.String(name.c_str());
        w.EndArray();
    }
    w.EndArray();
    // The number is written as given, even above kMaxParallel; limiting it is left to
    // ParallelRequests.
    if (parallel != 0) {
        w.Key(kCatalogueParallel);
        w.Int(parallel);
    }
    w.EndObject();
    return Finish(buffer);
}

}  // namespace ExContent
