/*
 * Builds a flat list of releases from the folders of a published tree, adds report counts to it
 * and renders it as JSON or text. ReadReleases decides for each top folder whether it is a version
 * folder or a channel; each version folder then gives its current release from the descriptor and
 * earlier ones from package file names alone. AddCounts works on that filled list and adds to what
 * is there, so running it twice on one list counts the reports twice. ReleasesText relies on the
 * order ReadReleases leaves, with each channel's releases in one run. No state is kept between
 * calls.
 */
#include "exshell/reports/ReleaseHistory.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "kiv/Json.h"
#include "update/ContentFormat.h"

namespace fs = std::filesystem;

namespace exshell {

namespace {

// A descriptor is a few hundred bytes; a bigger JSON file is something else.
constexpr std::uintmax_t kMaxDescriptorBytes = 64 * 1024;

// A file that cannot be examined gets time 0, which sorts it behind dated releases and prints as
// 1970.
long long ModifiedAt(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_mtime) : 0;
}

bool ReadSmall(const fs::path& path, std::string* text) {
    std::error_code ec;
    // The size is checked before the file is opened, so a large unrelated JSON file is never
    // loaded into memory.
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec || size == 0 || size > kMaxDescriptorBytes)
        return false;
    std::ifstream in(path, std::ios::binary);
    text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A stream that failed to open is neither good nor at its end, so an unreadable file gives
    // false.
    return in.good() || in.eof();
}

// The folder's entries of one kind, sorted by name.
std::vector<fs::path> Entries(const fs::path& dir, bool folders) {
    // Uses the overloads that do not throw: a folder that cannot be opened gives an empty list,
    // and an error midway keeps what was found so far. Sorting removes the file system's own
    // order, so repeated runs agree.
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // Kept apart from the loop's own error code, so one entry whose type cannot be read is
        // skipped without ending the walk.
        std::error_code kind;
        if (folders ? it->is_directory(kind) : it->is_regular_file(kind))
            found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// The release the folder's descriptor names, when it has one.
bool ReadDescriptorIn(const fs::path& dir, Release* release) {
    // The first file in name order that reads as a descriptor without a fault wins. Other JSON
    // files are passed over, and the release is not touched until one is accepted.
    for (const fs::path& file : Entries(dir, false)) {
        if (file.extension() != ".json")
            continue;
        std::string text;
        if (!ReadSmall(file, &text))
            continue;
        content_format::Descriptor d;
        content_format::DescriptorFault fault = content_format::DescriptorFault::kNone;
        if (!content_format::ReadDescriptor(text.data(), text.size(), &d, &fault, nullptr) ||
            fault != content_format::DescriptorFault::kNone)
            continue;
        release->descriptor = file.filename().string();
        release->zip = d.zip;
        release->md5 = d.md5;
        release->sha256 = d.sha256;
        release->filesSha256 = d.files.sha256;
        release->minShell = d.minShell;
        // The file's modification time stands for the time of publishing, so rewriting or touching
        // the descriptor moves the release in the history.
        release->time = ModifiedAt(file);
        release->current = true;
        // The text is parsed a second time to pick out "serial" and "rollout". A member that is
        // absent, of another type or out of range leaves the field's -1. A percent of 0 is kept,
        // because a halted rollout is not the same as having no rollout.
        rapidjson::Document doc;
        Kiv::ParseJson(&doc, text.data(), text.size());
        if (doc.IsObject()) {
            auto serial = doc.FindMember("serial");
            if (serial != doc.MemberEnd() && serial->value.IsInt64() && serial->value.GetInt64() >= 0)
                release->serial = serial->value.GetInt64();
            auto rollout = doc.FindMember("rollout");
            if (rollout != doc.MemberEnd() && rollout->value.IsObject()) {
                auto percent = rollout->value.FindMember("percent");
                if (percent != rollout->value.MemberEnd() && percent->value.IsInt() &&
                    percent->value.GetInt() >= 0 && percent->value.GetInt() <= 100)
                    release->rollout = percent->value.GetInt();
            }
        }
        return true;
    }
    return false;
}

// An MD5 in lowercase hex, 32 digits; uppercase digits are refused.
bool IsHexDigest(const std::string& text) {
    return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The version folder's releases: the current one, then the earlier packages it still holds
// ("NAME-<md5>.zip" beside the current one), newest first.
void ReadVersion(const fs::path& dir, const std::string& channel, std::vector<Release>* out) {
    // A folder without a readable descriptor adds nothing, even if it holds packages, since the
    // package name to match comes from the descriptor.
    Release current;
    if (!ReadDescriptorIn(dir, &current))
        return;
    current.channel = channel;
    current.version = dir.filename().string();
    std::vector<Release> earlier;
    // The last dash is used because the name itself may hold dashes: "my-app-DIGEST.zip" gives the
    // stem "my-app-". Without a dash the stem is empty and no file counts as an earlier package.
    const size_t dash = current.zip.rfind('-');
    const std::string stem = dash == std::string::npos ? std::string() : current.zip.substr(0, dash + 1);
    for (const fs::path& file : Entries(dir, false)) {
        // The 36 characters after the stem are 32 digest digits and the 4 of ".zip". The length is
        // tested before the comparisons, which keeps the later positions within the name.
        const std::string name = file.filename().string();
        if (stem.empty() || name == current.zip || name.size() != stem.size() + 36 ||
            name.compare(0, stem.size(), stem) != 0 || name.compare(name.size() - 4, 4, ".zip") != 0)
            continue;
        const std::string digest = name.substr(stem.size(), 32);
        if (!IsHexDigest(digest))
            continue;
        // A package's name and file time are all that is known here; serial, rollout and the
        // SHA-256 digests keep their defaults, and "current" stays false.
        Release r;
        r.channel = channel;
        r.version = current.version;
        r.zip = name;
        r.md5 = digest;
        r.time = ModifiedAt(file);
        earlier.push_back(r);
    }
    std::sort(earlier.begin(), earlier.end(),
              [](const Release& a, const Release& b) { return a.time > b.time; });
    // The current release goes in first. ReadReleases sorts by time again but stably, so with
    // equal times it stays ahead of the earlier packages from its folder.
    out->push_back(current);
    out->insert(out->end(), earlier.begin(), earlier.end());
}

}  // namespace

bool ReadReleases(const std::string& publicDir, std::vector<Release>* out, std::string* why) {
    // Cleared before the folder is tested, so a failed call leaves an empty list and not an old
    // one.
    out->clear();
    std::error_code ec;
    if (!fs::is_directory(publicDir, ec)) {
        if (why)
            *why = "'" + publicDir + "' is not a folder";
        return false;
    }
    for (const fs::path& top : Entries(publicDir, true)) {
        // Only tells a version folder from a channel folder; ReadVersion reads the descriptor
        // again. A version folder's own subfolders are not searched.
        Release probe;
        if (ReadDescriptorIn(top, &probe)) {
            ReadVersion(top, "", out);
            continue;
        }
        for (const fs::path& version : Entries(top, true))
            ReadVersion(version, top.filename().string(), out);
    }
    // Newest first within each channel; channels by name.
    std::stable_sort(out->begin(), out->end(), [](const Release& a, const Release& b) {
        // The channel is compared first so that its releases from several version folders end up
        // side by side.
        if (a.channel != b.channel)
            return a.channel < b.channel;
        return a.time > b.time;
    });
    return true;
}

void AddCounts(const std::vector<ReportStore::Count>& counts, std::vector<Release>* releases) {
    for (Release& r : *releases) {
        for (const ReportStore::Count& c : counts) {
            // The emptiness test keeps a report without a digest from matching a release that has
            // no script tree manifest.
            const bool ours = c.release == r.md5 || (!r.filesSha256.empty() && c.release == r.filesSha256);
            // A report without a channel counts for every release with its digest: 3 such installs
            // of a package held by two channels add 3 to both. Outcomes not named below are
            // ignored.
            if (!ours || (!c.channel.empty() && c.channel != r.channel))
                continue;
            if (c.outcome == "installed")
                r.installs += c.count;
            else if (c.outcome == "rolled_back")
                r.rollbacks += c.count;
            else if (c.outcome == "refused")
                r.refusals += c.count;
            else if (c.outcome == "offline_start")
                r.offline += c.count;
        }
    }
}

namespace {

void Put(rapidjson::Writer<rapidjson::StringBuffer>& w, const char* key, const std::string& value) {
    w.Key(key);
    w.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
}

// gmtime_r fills a local struct, so threads do not share the result; the text takes 19 characters
// and a terminating zero.
std::string UtcTime(long long seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

}  // namespace

// The release page's script reads these member names, so renaming one here means changing the page
// as well.
std::string ReleasesJson(const std::vector<Release>& releases,
                         const std::vector<ReportStore::Point>& timeline) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartObject();
    w.Key("releases");
    w.StartArray();
    for (const Release& r : releases) {
        w.StartObject();
        Put(w, "channel", r.channel);
        Put(w, "version", r.version);
        w.Key("serial");
        // The internal -1 becomes null, so a reader can tell "none" from a real 0.
        if (r.serial >= 0)
            w.Int64(r.serial);
        else
            w.Null();
        w.Key("time");
        w.Int64(r.time);
        w.Key("rollout");
        if (r.rollout >= 0)
            w.Int(r.rollout);
        else
            w.Null();
        w.Key("min_shell");
        w.Int(r.minShell);
        Put(w, "descriptor", r.descriptor);
        Put(w, "zip", r.zip);
        Put(w, "md5", r.md5);
        Put(w, "sha256", r.sha256);
        Put(w, "files_sha256", r.filesSha256);
        w.Key("current");
        w.Bool(r.current);
        w.Key("installs");
        w.Int64(r.installs);
        w.Key("rollbacks");
        w.Int64(r.rollbacks);
        w.Key("refusals");
        w.Int64(r.refusals);
        w.Key("offline_starts");
        w.Int64(r.offline);
        w.EndObject();
    }
    w.EndArray();
    w.Key("timeline");
    w.StartArray();
    for (const ReportStore::Point& p : timeline) {
        w.StartObject();
        Put(w, "release", p.release);
        Put(w, "outcome", p.outcome);
        // The page treats this as Unix seconds at the start of an hour.
        w.Key("hour");
        w.Int64(p.hour);
        w.Key("count");
        w.Int64(p.count);
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string ReleasesText(const std::vector<Release>& releases, bool withReports) {
    std::string text;
    // A start value that differs from the empty channel name, so a tree without channels still
    // gets its heading before the first release.
    std::string channel = "\x01";
    for (const Release& r : releases) {
        if (r.channel != channel) {
            channel = r.channel;
            text += channel.empty() ? "releases (no channels)\n" : "channel " + channel + "\n";
        }
        text += "  version " + r.version;
        if (r.serial >= 0)
            text += " serial " + std::to_string(r.serial);
        text += "  " + UtcTime(r.time) + " UTC";
        // Without a rollout member the release is not staged: no percentage, and no previous
        // release a halt could go back to.
        if (r.current)
            text += r.rollout >= 0 ? "  rollout " + std::to_string(r.rollout) + " %" : "  full release";
        else
            text += "  earlier";
        if (r.minShell > 0)
            text += "  min shell " + std::to_string(r.minShell);
        text += "  md5 " + r.md5;
        if (!r.sha256.empty())
            text += "  sha256 " + r.sha256;
        // The counters are 0 by default, so they are printed only when the caller says that
        // reports were read.
        if (withReports) {
            text += "  installs " + std::to_string(r.installs) + "  rollbacks " +
                    std::to_string(r.rollbacks) + "  refusals " + std::to_string(r.refusals);
        }
        text += "\n";
    }
    if (releases.empty())
        text = "no releases found\n";
    return text;
}

}  // namespace exshell
