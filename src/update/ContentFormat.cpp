/*
 * Reads and writes the small JSON and plain-text files that describe downloadable content: the
 * descriptor of a script package, the catalogue of resource directories, the table of single files
 * and the list of names with their digests. The JSON readers parse the whole text, refuse it with
 * a reason when a required member is unusable, and fall back to a default for most optional ones.
 * The writers stream members in a fixed order and leave out optional values that are empty or
 * zero, which the readers then see as absent. Small helpers for times, versions, names and
 * addresses are shared by both sides. The functions keep no changing state between calls, so no
 * order of calls is needed.
 */
#include "update/ContentFormat.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>

#include "kiv/Json.h"
#include "kiv/MD5Util.h"

#ifndef EXSHELL_SCRIPT_KEY
#error "EXSHELL_SCRIPT_KEY must be set by the build"
#endif

namespace content_format {

namespace {

bool IsDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}

std::string Finish(const rapidjson::StringBuffer& buffer) {
    return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

std::string ParseErrorText(const rapidjson::Document& doc) {
    return std::string("is not JSON: ") + rapidjson::GetParseError_En(doc.GetParseError()) + " (at byte " +
           std::to_string(doc.GetErrorOffset()) + ")";
}

// Returns false so that a caller can set the fault and leave in one statement. Either pointer may
// be null. The descriptor itself is not touched here, so it keeps whatever ReadDescriptor had
// stored by then.
bool RefuseDescriptor(DescriptorFault kind, const char* text, DescriptorFault* fault, std::string* why) {
    if (fault)
        *fault = kind;
    if (why)
        *why = text;
    return false;
}

// Unlike RefuseDescriptor this also resets the result, so a refused catalogue hands over no part
// of itself. `fault` and `why` may each be null.
bool RefuseCatalogue(CatalogueFault at, const std::string& text, Catalogue* out, CatalogueFault* fault,
                     std::string* why) {
    *out = Catalogue();
    if (fault)
        *fault = at;
    if (why)
        *why = text;
    return false;
}

// The text members of an array, or the position of the first member that is not one.
bool Names(const rapidjson::Value& array, std::vector<std::string>* names, unsigned* bad) {
    for (rapidjson::SizeType i = 0; i < array.Size(); ++i) {
        if (!array[i].IsString()) {
            *bad = i;
            // Names appended before the bad one stay in the vector; ReadCatalogue drops them, as
            // it fills only local objects until it succeeds.
            return false;
        }
        names->emplace_back(array[i].GetString(), array[i].GetStringLength());
    }
    return true;
}

// MinShellOf() of the object's member.
int ReadMinShell(const rapidjson::Value& object) {
    auto m = object.FindMember(kMinShell);
    const bool present = m != object.MemberEnd();
    const bool integer = present && (m->value.IsInt64() || m->value.IsUint64());
    // An integer too big for int64 is still a valid uint64, so it becomes INT64_MAX here and
    // MinShellOf then cuts it to INT_MAX. Without this step it would read as 0, which means no
    // minimum at all.
    const long long value = !integer ? 0 : m->value.IsInt64() ? m->value.GetInt64() : INT64_MAX;
    return MinShellOf(present, integer, value);
}

// The freshness members of an object.
Freshness ReadFresh(const rapidjson::Value& object) {
    Freshness f;
    auto serial = object.FindMember(kSerial);
    if (serial != object.MemberEnd()) {
        // Set as soon as the member exists, even if its value is refused below, so a caller can
        // tell a bad serial from a missing one.
        f.hasSerial = true;
        if (serial->value.IsInt64() && serial->value.GetInt64() >= 0)
            f.serial = serial->value.GetInt64();
        else
            f.fault = "\"serial\" is not a whole number of 0 or more";
    }
    auto expires = object.FindMember(kExpires);
    if (expires != object.MemberEnd()) {
        // The text is kept even when it does not parse as a time; a value that is not a string
        // leaves it empty and counts as a fault as well.
        if (expires->value.IsString()) {
            f.expires.assign(expires->value.GetString(), expires->value.GetStringLength());
        }
        if (!expires->value.IsString() || !ParseTime(f.expires, &f.expiresAt)) {
            // The first fault wins: with both members bad, the message about the serial is the one
            // that stays.
            if (f.fault.empty())
                f.fault = "\"expires\" is not an RFC 3339 time";
        }
    }
    return f;
}

// Writes into an object the caller has opened and not yet ended. A serial of 0 is left out
// although ReadFresh accepts one, so 0 comes back as "no serial".
void WriteStamp(rapidjson::Writer<rapidjson::StringBuffer>& w, const Stamp& stamp) {
    if (stamp.serial > 0) {
        w.Key(kSerial);
        w.Int64(stamp.serial);
    }
    if (!stamp.expires.empty()) {
        w.Key(kExpires);
        w.String(stamp.expires.c_str());
    }
}

// Leaves `out` untouched when it returns false. The length is passed along, so a NUL inside the
// JSON string does not cut the text.
bool TextMember(const rapidjson::Value& object, const char* key, std::string* out) {
    auto m = object.FindMember(key);
    if (m == object.MemberEnd() || !m->value.IsString())
        return false;
    out->assign(m->value.GetString(), m->value.GetStringLength());
    return true;
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
    // The year is counted from March, so January and February belong to the year before. That puts
    // a leap day at the very end of a year, where it shifts no other month.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are lowered by 399 first to round down:
    // year -1 gives -400 / 400 = -1, not 0.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year, 0 for 1 March. The term (153 * n + 2) / 5 yields the days
    // before month n with its 30 and 31 day lengths: for 1 January n is 10, so 1532 / 5 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 years and 719468 the days from 0000-03-01 to 1970-01-01.
    // For 1970-01-01 the year is 1969, era 4, yoe 369 and doe 134685 + 92 - 3 + 306 = 135080;
    // 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Reads exactly `n` digits and refuses signs and spaces. The range is checked first, so callers
// may pass a position past the end. On a bad character `value` holds the digits read so far, so it
// counts only after a true result. There is no overflow check; the callers here ask for four
// digits at most.
bool Digits(const std::string& text, size_t at, size_t n, int* value) {
    if (at + n > text.size())
        return false;
    *value = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (!IsDigit(static_cast<unsigned char>(text[i])))
            return false;
        *value = *value * 10 + (text[i] - '0');
    }
    return true;
}

// The descriptor's members for script updates by the file; a member of another type is absent.
void ReadFilesMembers(const rapidjson::Value& object, FilesMembers* out) {
    // A member that is missing or of the wrong type leaves the field as it was, so the caller's
    // defaults survive. The text is taken up to its first NUL.
    auto text = [&object](const char* key, std::string* field) {
        auto m = object.FindMember(key);
        if (m != object.MemberEnd() && m->value.IsString())
            *field = m->value.GetString();
    };
    auto count = [&object](const char* key, unsigned long long* field) {
        auto m = object.FindMember(key);
        if (m != object.MemberEnd() && m->value.IsUint64())
            *field = m->value.GetUint64();
    };
    text(kDescriptorFiles, &out->manifest);
    text(kDescriptorFilesSha256, &out->sha256);
    count(kDescriptorFilesSize, &out->filesSize);
    count(kDescriptorZipSize, &out->zipSize);
    auto p = object.FindMember(kDescriptorParallel);
    const bool present = p != object.MemberEnd();
    // Here an integer beyond the int64 range counts as no integer, and ParallelRequests gives 1
    // for it, as for a missing member.
    const bool integer = present && p->value.IsInt64();
    out->parallel = ParallelRequests(present, integer, integer ? p->value.GetInt64() : 0);
}

}  // namespace

// Accepts a full date and time with a zone, such as "1970-01-01T01:00:00+01:00", which gives 0.
// `secondsSince1970` is written only on success.
bool ParseTime(const std::string& text, long long* secondsSince1970) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The length test stands before the first direct index and covers the fixed positions up to
    // 19. The shortest accepted form, "1970-01-01T00:00:00Z", has exactly 20 characters.
    if (!Digits(text, 0, 4, &year) || text.size() < 20 || text[4] != '-' || !Digits(text, 5, 2, &month) ||
        text[7] != '-' || !Digits(text, 8, 2, &day) || (text[10] != 'T' && text[10] != 't') ||
        !Digits(text, 11, 2, &hour) || text[13] != ':' || !Digits(text, 14, 2, &minute) || text[16] != ':' ||
        !Digits(text, 17, 2, &second))
        return false;
    size_t at = 19;
    if (text[at] == '.') {
        // A fraction needs at least one digit after the point and is then dropped, so
        // "00:00:00.9Z" gives the same second as "00:00:00Z".
        size_t digits = ++at;
        while (at < text.size() && IsDigit(static_cast<unsigned char>(text[at])))
            ++at;
        if (at == digits)
            return false;
    }
    long long offset = 0;
    if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        int oh = 0, om = 0;
        // The text may end anywhere inside the offset, so the position of the colon is tested
        // against the size before it is read; Digits checks its own range.
        if (!Digits(text, at + 1, 2, &oh) || at + 3 >= text.size() || text[at + 3] != ':' ||
            !Digits(text, at + 4, 2, &om) || oh > 23 || om > 59)
            return false;
        // The offset is how far local time runs ahead of UTC, so it is subtracted at the end:
        // 01:00 at +01:00 is 3600 - 3600 = 0.
        offset = (text[at] == '-' ? -1 : 1) * (oh * 3600LL + om * 60LL);
        // Steps over the sign, two digits, the colon and two digits.
        at += 6;
    } else {
        // A time without a zone is refused, since it would not name one instant.
        return false;
    }
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // Text after the zone is refused too. The month is tested before it indexes kDays; the table
    // gives February 29 days, and the leap test takes the 29th away in ordinary years. Second 60
    // is allowed for leap seconds and comes out as the next minute's first second: 23:59:60 equals
    // the following midnight.
    if (at != text.size() || month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
        (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 60)
        return false;
    *secondsSince1970 =
        DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
        hour * 3600LL + minute * 60LL + second - offset;
    return true;
}

// The reverse of ParseTime, in UTC and whole seconds. For 0 the steps give era 4, doe 135080, yoe
// 369, doy 306, mp 10, and so day 1, month 1, year 369 + 1600 + 1 = 1970.
std::string FormatTime(long long secondsSince1970) {
    long long days = secondsSince1970 / 86400;
    long long rest = secondsSince1970 % 86400;
    // Division truncates toward zero, so a time before 1970 leaves a negative rest. For -1, day 0
    // and rest -1 become day -1 and rest 86399, which prints as 1969-12-31T23:59:59Z.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01.
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The three corrections take the leap days out before dividing by 365. On the last day of an
    // era, doe 146096, they give (146096 - 100 + 4 - 1) / 365 = 399; a plain division would give
    // 400, a year that does not exist in the era.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month counted from March, 0 to 11; the lines below turn 10 and 11 back into January and
    // February and move those into the next calendar year.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const long long y = static_cast<long long>(yoe) + era * 400 + (m <= 2);
    char text[40];
    snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", y, m, d, rest / 3600,
             rest / 60 % 60, rest % 60);
    return text;
}

// Text that is not a JSON object gives the same result as an object without freshness members, so
// a caller that must tell them apart has to parse it another way. Null data counts as empty text.
Freshness ReadFreshness(const char* data, size_t size) {
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(data ? data : "", data ? size : 0);
    if (doc.HasParseError() || !doc.IsObject())
        return Freshness();
    return ReadFresh(doc);
}

// Writes the form that ReadFilesTable takes back, with the files in the order given. Nothing is
// checked or sorted here.
std::string WriteFilesTable(const std::string& dir, const std::vector<FileFacts>& files, const Stamp& stamp) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartObject();
    w.Key(kFilesDir);
    w.String(dir.c_str());
    w.Key(kFilesList);
    w.StartArray();
    for (const FileFacts& f : files) {
        w.StartObject();
        w.Key(kFileName);
        w.String(f.name.c_str());
        w.Key(kFileSize);
        w.Uint64(f.size);
        w.Key(kFileSha256);
        w.String(f.sha256.c_str());
        w.EndObject();
    }
    w.EndArray();
    WriteStamp(w, stamp);
    w.EndObject();
    return Finish(buffer);
}

bool ReadFilesTable(const char* data, size_t size, FilesTable* out, std::string* why) {
    *out = FilesTable();
    // Shared exit for refusals: stores the reason if one is wanted and returns false. The table is
    // built in a local object and moved out at the end, so a refusal leaves `out` empty.
    auto refuse = [why](const std::string& text) {
        if (why)
            *why = text;
        return false;
    };
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(data ? data : "", data ? size : 0);
    if (doc.HasParseError())
        return refuse(ParseErrorText(doc));
    if (!doc.IsObject())
        return refuse("is not a JSON object");
    FilesTable t;
    if (!TextMember(doc, kFilesDir, &t.dir))
        return refuse("\"dir\" is missing or not a string");
    auto files = doc.FindMember(kFilesList);
    if (files == doc.MemberEnd() || !files->value.IsArray())
        return refuse("\"files\" is missing or not an array");
    for (rapidjson::SizeType i = 0; i < files->value.Size(); ++i) {
        const rapidjson::Value& e = files->value[i];
        FileFacts f;
        const std::string fault =
            "\"files\"[" + std::to_string(i) + "] is not a name with a size and a sha256";
        // Must come before any member lookup, because FindMember may only be called on an object.
        if (!e.IsObject())
            return refuse(fault);
        auto bytes = e.FindMember(kFileSize);
        // One bad entry refuses the whole table. The size has to be an unsigned integer, so a
        // negative or fractional number is refused like a missing one.
        if (!TextMember(e, kFileName, &f.name) || !TextMember(e, kFileSha256, &f.sha256) ||
            bytes == e.MemberEnd() || !bytes->value.IsUint64())
            return refuse(fault);
        f.size = bytes->value.GetUint64();
        t.files.push_back(std::move(f));
    }
    // A bad serial or time does not refuse the table; it is passed on in the `fault` text for the
    // caller to judge.
    t.fresh = ReadFresh(doc);
    *out = std::move(t);
    return true;
}

// The first binding of that name wins, or null when there is none. The pointer refers into the
// catalogue, so it ends with the catalogue or with a change to its `dirs`.
const DirectoryBinding* FindBinding(const Catalogue& catalogue, const std::string& name) {
    for (const DirectoryBinding& b : catalogue.dirs) {
        if (b.name == name)
            return &b;
    }
    return nullptr;
}

// Anything unusable means 0, which the writers treat as no minimum and leave out. Large values are
// capped instead of wrapping: 3000000000 becomes 2147483647, so an enormous minimum stays a
// minimum.
int MinShellOf(bool present, bool isInteger, long long value) {
    if (!present || !isInteger || value < 0)
        return 0;
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

const char* DefaultScriptKey() {
    return EXSHELL_SCRIPT_KEY;
}

// Reads a number from the front of the text and ignores what follows it: " 12abc" gives 12, while
// "abc", "-" and an empty text give 0. A caller cannot tell those from a real 0.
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
    // Once the value has passed the limit further digits are skipped but not added, so a digit run
    // of any length cannot overflow. "99999999999" stops growing at 9999999999 and is then cut to
    // 2147483647.
    for (; i < size && IsDigit(static_cast<unsigned char>(data[i])); ++i) {
        if (value <= limit)
            value = value * 10 + (data[i] - '0');
    }
    if (value > limit)
        value = limit;
    // The sign is applied in long long, because 2147483648, the size of the lowest int, does not
    // fit in an int before it is negated.
    return static_cast<int>(negative ? -value : value);
}

// The order of the tests decides which fault is reported: "/a b" is a white space fault, not a
// leading slash. White space is refused because ReadLists splits at it, and such a name would
// shift every later pair.
NameFault CheckName(const std::string& name) {
    if (name.empty())
        return NameFault::kEmpty;
    for (unsigned char c : name) {
        if (IsSpace(c))
            return NameFault::kWhiteSpace;
    }
    if (name[0] == '/')
        return NameFault::kLeadingSlash;
    // The leading slash has been ruled out above, so a false result can only mean a ".." segment.
    return IsInsideName(name) ? NameFault::kNone : NameFault::kDotDotSegment;
}

// Compares whole segments between slashes, so "a/../b" is refused while "a..b/c" passes. An empty
// name counts as inside; CheckName refuses that case itself.
bool IsInsideName(const std::string& name) {
    if (!name.empty() && name[0] == '/')
        return false;
    size_t start = 0;
    while (true) {
        size_t slash = name.find('/', start);
        size_t end = slash == std::string::npos ? name.size() : slash;
        if (name.compare(start, end - start, "..") == 0)
            return false;
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
}

// The format is a version followed by pairs of name and digest, separated by white space of any
// kind; line ends have no special meaning. Returns false only when there is no token at all. A
// first token that is no number gives version 0 and still succeeds.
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
    // Both tokens are needed for an entry, so a name at the end without its digest, as in a
    // truncated file, is dropped without an error.
    while (nextToken(&entry.name) && nextToken(&entry.md5))
        out->entries.push_back(entry);
    return true;
}

// Version 7 with one entry gives "7\nname digest\n". ReadLists returns the same entries as long as
// no name or digest is empty or holds white space.
std::string WriteLists(int version, const std::vector<ListsEntry>& entries) {
    std::string text = std::to_string(version) + "\n";
    for (const ListsEntry& e : entries)
        text += e.name + " " + e.md5 + "\n";
    return text;
}

// Derives the version from the content itself: the same names and digests give the same number,
// and the order of the entries does not matter while names are distinct. Different content can in
// principle share a number, as only 31 bits are kept.
int ContentVersion(const std::vector<ListsEntry>& entries) {
    std::vector<ListsEntry> sorted = entries;
    std::sort(sorted.begin(), sorted.end(),
              [](const ListsEntry& a, const ListsEntry& b) { return a.name < b.name; });
    std::string body;
    for (const ListsEntry& e : sorted)
        body += e.name + " " + e.md5 + "\n";
    const std::string digest = Kiv::MD5Util::Encode(body.data(), body.size());
    // Eight hex digits are 32 bits; clearing the top one keeps the result a non-negative int.
    // "ffffffff" becomes 2147483647, and "80000000" becomes 0, which the return below turns into
    // 1.
    const uint32_t folded = static_cast<uint32_t>(std::stoul(digest.substr(0, 8), nullptr, 16)) & 0x7fffffffu;
    // 0 is what a device reads from a missing or broken "version" file.
    return folded == 0 ? 1 : static_cast<int>(folded);
}

// Puts the digest before the last extension so that the file keeps its type: "a.tar.gz" becomes
// "a.tar-<md5>.gz". A name without a dot, or whose only dot comes first, gets it at the end:
// ".cfg" becomes ".cfg-<md5>".
std::string DigestName(const std::string& name, const std::string& md5) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return name + "-" + md5;
    return name.substr(0, dot) + "-" + md5 + name.substr(dot);
}

std::string WriteVersion(int version) {
    return std::to_string(version) + "\n";
}

// The package name and its MD5 are written even when empty, because ReadDescriptor requires both
// members; it refuses an empty MD5. The other values are left out when empty or zero.
std::string WriteDescriptor(const std::string& zip, const std::string& md5, const std::string& sha256,
                            int minShell, unsigned long long size, unsigned long long unpacked,
                            const Stamp& stamp, const std::string& catalogueSha256,
                            const FilesMembers& files) {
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
    if (minShell > 0) {
        w.Key(kMinShell);
        w.Int(minShell);
    }
    if (size > 0) {
        w.Key(kDescriptorSize);
        w.Uint64(size);
    }
    if (unpacked > 0) {
        w.Key(kDescriptorUnpacked);
        w.Uint64(unpacked);
    }
    if (!catalogueSha256.empty()) {
        w.Key(kDescriptorCatalogue);
        w.String(catalogueSha256.c_str());
    }
    // The manifest name decides for the whole group: without it none of these members is written,
    // and with it the digest and both sizes are written even when empty or 0.
    if (!files.manifest.empty()) {
        w.Key(kDescriptorFiles);
        w.String(files.manifest.c_str());
        w.Key(kDescriptorFilesSha256);
        w.String(files.sha256.c_str());
        w.Key(kDescriptorFilesSize);
        w.Uint64(files.filesSize);
        w.Key(kDescriptorZipSize);
        w.Uint64(files.zipSize);
        if (files.parallel > 0) {
            w.Key(kDescriptorParallel);
            w.Int(files.parallel);
        }
    }
    // Last, as re-stamping a published file appends what it lacks.
    WriteStamp(w, stamp);
    w.EndObject();
    return Finish(buffer);
}

// Turns a requested number into a usable one: missing, not an integer or below 2 gives 1, so 0 and
// -3 mean one request at a time. Larger values are capped at kMaxParallel.
int ParallelRequests(bool present, bool isInteger, long long value) {
    if (!present || !isInteger || value < 2)
        return 1;
    return value > kMaxParallel ? kMaxParallel : static_cast<int>(value);
}

std::string WriteCatalogue(const std::string& url, const std::vector<std::string>& list,
                           const std::vector<std::vector<std::string>>& games, int parallel, int minShell,
                           const std::vector<DirectoryBinding>& dirs, const Stamp& stamp) {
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
    // Only 0 is left out here, so a negative value is written and read back as 1 by
    // ParallelRequests.
    if (parallel != 0) {
        w.Key(kCatalogueParallel);
        w.Int(parallel);
    }
    if (minShell > 0) {
        w.Key(kMinShell);
        w.Int(minShell);
    }
    // With no bindings the member is missing altogether, not an empty object, so ReadCatalogue
    // then leaves `hasDirs` unset.
    if (!dirs.empty()) {
        w.Key(kCatalogueDirs);
        w.StartObject();
        for (const DirectoryBinding& b : dirs) {
            w.Key(b.name.c_str());
            w.StartObject();
            w.Key(kBindingVersion);
            w.Int(b.version);
            w.Key(kBindingLists);
            w.String(b.listsSha256.c_str());
            w.Key(kBindingFiles);
            w.String(b.filesSha256.c_str());
            w.EndObject();
        }
        w.EndObject();
    }
    WriteStamp(w, stamp);
    w.EndObject();
    return Finish(buffer);
}

// Fills `out` as it goes, so after a false result it may hold part of the descriptor and must not
// be used. Optional members of the wrong type count as absent, and a freshness fault is only
// recorded in `fresh`.
bool ReadDescriptor(const char* data, size_t size, Descriptor* out, DescriptorFault* fault,
                    std::string* why) {
    *out = Descriptor();
    if (fault)
        *fault = DescriptorFault::kNone;
    if (!data || size == 0)
        return RefuseDescriptor(DescriptorFault::kEmpty, "is empty", fault, why);
    // The text ends at its first NUL byte, as it always has on a device.
    const std::string text(data, size);
    rapidjson::Document doc;
    Kiv::ParseJson(&doc, text.c_str());
    if (doc.HasParseError()) {
        // Called for the fault and the reset of the text; the parser's message replaces the empty
        // text below and is built only when the caller wants it.
        RefuseDescriptor(DescriptorFault::kNotJson, "", fault, why);
        if (why)
            *why = ParseErrorText(doc);
        return false;
    }
    if (!doc.IsObject())
        return RefuseDescriptor(DescriptorFault::kNotObject, "is not a JSON object", fault, why);
    auto zip = doc.FindMember(kDescriptorZip);
    if (zip == doc.MemberEnd() || !zip->value.IsString())
        return RefuseDescriptor(DescriptorFault::kNoMember, "\"zip\" is missing or not a string", fault, why);
    auto md5 = doc.FindMember(kDescriptorMd5);
    if (md5 == doc.MemberEnd() || !md5->value.IsString())
        return RefuseDescriptor(DescriptorFault::kNoMember, "\"md5\" is missing or not a string", fault, why);
    out->zip = zip->value.GetString();
    out->md5 = md5->value.GetString();
    auto sha256 = doc.FindMember(kDescriptorSha256);
    if (sha256 != doc.MemberEnd() && sha256->value.IsString())
        out->sha256 = sha256->value.GetString();
    out->minShell = ReadMinShell(doc);
    // Both sizes follow one rule: a value that is not an unsigned integer leaves the field at its
    // default.
    for (auto [key, field] :
         {std::pair{kDescriptorSize, &out->size}, std::pair{kDescriptorUnpacked, &out->unpacked}}) {
        auto member = doc.FindMember(key);
        if (member != doc.MemberEnd() && member->value.IsUint64())
            *field = member->value.GetUint64();
    }
    auto catalogue = doc.FindMember(kDescriptorCatalogue);
    if (catalogue != doc.MemberEnd() && catalogue->value.IsString())
        out->catalogueSha256 = catalogue->value.GetString();
    out->fresh = ReadFresh(doc);
    ReadFilesMembers(doc, &out->files);
    // Tested last, after the other members have been stored, so this refusal leaves them readable
    // in `out`.
    if (out->md5.empty())
        return RefuseDescriptor(DescriptorFault::kEmptyDigest, "\"md5\" is empty", fault, why);
    return true;
}

// Refuses text that is no JSON object, a missing or empty "url" and a name that is not text.
// Lesser defects, such as a "list" of another type, are noted in flags or skipped, and the rest is
// still used. The result is built in a local object, so `out` is filled only on success.
bool ReadCatalogue(const char* data, size_t size, Catalogue* out, CatalogueFault* fault, std::string* why) {
    *out = Catalogue();
    if (fault)
        *fault = CatalogueFault();
    rapidjson::Document doc;
    // Iterative parsing accepts and refuses exactly what the recursive parser does, without a
    // stack depth that deeply nested server data could exhaust.
    doc.Parse<rapidjson::kParseIterativeFlag>(data ? data : "", data ? size : 0);
    if (doc.HasParseError())
        return RefuseCatalogue({CatalogueFault::kNotJson}, ParseErrorText(doc), out, fault, why);
    if (!doc.IsObject())
        return RefuseCatalogue({CatalogueFault::kNotObject}, "is not a JSON object", out, fault, why);
    auto url = doc.FindMember(kCatalogueUrl);
    if (url == doc.MemberEnd() || !url->value.IsString() || url->value.GetStringLength() == 0)
        return RefuseCatalogue({CatalogueFault::kNoUrl}, "\"url\" is missing or not a non-empty string", out,
                               fault, why);

    // A catalogue with a non-text name is refused as a whole: the list first, then the games.
    Catalogue c;
    c.url.assign(url->value.GetString(), url->value.GetStringLength());
    auto list = doc.FindMember(kCatalogueList);
    unsigned bad = 0;
    if (list != doc.MemberEnd()) {
        c.listNotArray = !list->value.IsArray();
        if (!c.listNotArray && !Names(list->value, &c.list, &bad))
            return RefuseCatalogue({CatalogueFault::kListName, bad},
                                   "\"list\" holds a value that is not a name", out, fault, why);
    }
    auto games = doc.FindMember(kCatalogueGames);
    if (games != doc.MemberEnd()) {
        c.gamesNotArray = !games->value.IsArray();
        // The flag is tested before Size(), which may only be called on an array.
        for (rapidjson::SizeType i = 0; !c.gamesNotArray && i < games->value.Size(); ++i) {
            const rapidjson::Value& game = games->value[i];
            std::vector<std::string> dirs;
            if (!game.IsArray()) {
                // The entry is noted here and still added below as an empty game, so positions in
                // `games` match the document. For [["a"], 5, ["b"]] the result has three games,
                // the second empty, and index 1 is noted.
                c.gamesNotArrays.push_back(i);
            } else if (!Names(game, &dirs, &bad)) {
                return RefuseCatalogue(
                    {CatalogueFault::kGameName, i, bad},
                    "\"games\"[" + std::to_string(i) + "] holds a value that is not a name", out, fault, why);
            }
            c.games.push_back(std::move(dirs));
        }
    }
    auto parallel = doc.FindMember(kCatalogueParallel);
    const bool present = parallel != doc.MemberEnd();
    const bool integer = present && (parallel->value.IsInt64() || parallel->value.IsUint64());
    // Only an integer too big for int64 fails IsInt64 and passes IsUint64: it counts as the most.
    const long long value = !integer ? 0 : parallel->value.IsInt64() ? parallel->value.GetInt64() : INT64_MAX;
    c.parallel = ParallelRequests(present, integer, value);
    // These two flags keep what the corrected number hides: that the value was no integer, or that
    // it was cut to the maximum.
    c.parallelNotInteger = present && !integer;
    c.parallelAboveMax = integer && value > kMaxParallel;
    c.minShell = ReadMinShell(doc);
    auto dirs = doc.FindMember(kCatalogueDirs);
    if (dirs != doc.MemberEnd() && dirs->value.IsObject()) {
        // Set even if every binding below is skipped, so a caller can tell a catalogue without
        // bindings from one whose binding for a directory is unusable.
        c.hasDirs = true;
        for (auto m = dirs->value.MemberBegin(); m != dirs->value.MemberEnd(); ++m) {
            DirectoryBinding b;
            b.name.assign(m->name.GetString(), m->name.GetStringLength());
            if (!m->value.IsObject())
                continue;
            auto version = m->value.FindMember(kBindingVersion);
            // An incomplete binding is skipped instead of refusing the catalogue; FindBinding then
            // returns null for that name unless another entry carries it. IsInt also refuses a
            // version outside the int range.
            if (version == m->value.MemberEnd() || !version->value.IsInt() ||
                !TextMember(m->value, kBindingLists, &b.listsSha256) ||
                !TextMember(m->value, kBindingFiles, &b.filesSha256))
                continue;
            b.version = version->value.GetInt();
            c.dirs.push_back(std::move(b));
        }
    }
    c.fresh = ReadFresh(doc);
    *out = std::move(c);
    return true;
}

Scheme SchemeOf(const std::string& url) {
    auto begins = [&url](const char* prefix, size_t n) {
        return url.size() >= n && strncasecmp(url.c_str(), prefix, n) == 0;
    };
    if (begins("https://", 8))
        return Scheme::kHttps;
    return begins("http://", 7) ? Scheme::kHttp : Scheme::kOther;
}

// On success `host`, if given, receives the host without its port; on a refusal it is left alone
// and `why` gets the reason. Both may be null.
bool CheckBaseUrl(const std::string& url, std::string* host, std::string* why) {
    const Scheme scheme = SchemeOf(url);
    auto refuse = [why](const char* text) {
        if (why)
            *why = text;
        return false;
    };
    if (scheme == Scheme::kOther)
        return refuse("is not an absolute http or https address");
    const std::string rest = url.substr(scheme == Scheme::kHttps ? 8 : 7);
    const std::string authority = rest.substr(0, rest.find('/'));
    if (authority.empty() || authority[0] == ':')
        return refuse("is an http or https address without a host");
    if (url.find_first_of("?# \t\r\n") != std::string::npos)
        return refuse("holds a query, a fragment or white space, so no file name can follow it");
    // An IPv6 address in brackets contains colons itself, so it is cut after the bracket:
    // "[::1]:8080" gives "[::1]". Other hosts end at the first colon: "host:8080" gives "host".
    if (host) {
        *host = authority[0] == '[' ? authority.substr(0, authority.find(']') + 1)
                                    : authority.substr(0, authority.find(':'));
    }
    return true;
}

// The table is built once, on the first call, and never changes, so references to it and the
// pointers from FindInitKey stay valid while the program runs normally.
const std::vector<InitKey>& InitKeys() {
    static const std::vector<InitKey> keys = {
        {kInitUrl, InitType::kString, "the content server's base address; \"/\" + version + \"/\" follow it",
         false},
        {kInitVersion, InitType::kString, "the content version: the server's folder below the base address",
         false},
        {kInitLuaHot, InitType::kBool, "update the script package from the server at each start", false},
        {kInitLuaConfig, InitType::kString, "the descriptor's file name below the base address", false},
        {kInitResHot, InitType::kBool, "update the resource directories from the server", false},
        {kInitResConfig, InitType::kString, "the catalogue's file name below the base address", false},
        {kInitImgEnc, InitType::kBool, "pictures are stored in the image transform's form", false},
        // A key that cannot be read must not quietly turn the signature checks off.
        {kInitContentKey, InitType::kString, "base64 of the public key all content must be signed by", true},
        {kInitLuaRollback, InitType::kBool, "keep the last good script package and roll back a failed one",
         false},
        {kInitLuaOffline, InitType::kBool,
         "start with the kept script package and resources when the server cannot be reached", false},
        {kInitLuaKeepUnpacked, InitType::kBool,
         "keep the unpacked script folder while it still matches the kept package", false},
        {kInitChannels, InitType::kChannelList,
         "the content channels this build may follow, the first by default", true},
        {kInitUpdateDeadline, InitType::kNumber,
         "seconds an update step may take in all, whatever the server's pace; none when missing", false},
        {kInitReportUrl, InitType::kString, "where the device posts a small report of each update outcome",
         false},
        {kInitLuaFiles, InitType::kBool,
         "update the scripts by the file when the descriptor names their manifest", false},
    };
    return keys;
}

// Looks for an exact match and returns null for an unknown name, which a caller has to check
// before using the result.
const InitKey* FindInitKey(const std::string& name) {
    for (const InitKey& k : InitKeys()) {
        if (name == k.name)
            return &k;
    }
    return nullptr;
}

}  // namespace content_format
