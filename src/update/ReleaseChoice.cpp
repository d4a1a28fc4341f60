/*
 * Picks the channel a device follows and its side of a staged rollout, and edits the rollout
 * member in a file's JSON. Choose ties the rollout steps together: ReadRollout extracts the
 * member, SideOf turns device and release into a number, and comparing that with the percent
 * selects the file's own bytes or the previous text. KeepChannel writes the choice that ChannelFor
 * reads at a later start. The rewriting functions parse and print the whole document, so its
 * spacing is not kept.
 */
#include "update/ReleaseChoice.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdlib>

#include "kiv/Json.h"
#include "kiv/Log.h"
#include "kiv/MD5Util.h"
#include "platform/files/Files.h"

namespace release_choice {

namespace {

bool Listed(const std::vector<std::string>& channels, const std::string& name) {
    return std::find(channels.begin(), channels.end(), name) != channels.end();
}

std::string Compact(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    value.Accept(w);
    return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

// The iterative parser keeps nesting depth off the call stack. Null data is parsed as empty input,
// which fails, so callers get false for it.
bool ParseObject(const char* data, size_t size, rapidjson::Document* doc) {
    doc->Parse<rapidjson::kParseIterativeFlag>(data ? data : "", data ? size : 0);
    return !doc->HasParseError() && doc->IsObject();
}

}  // namespace

std::string ReleaseFolder(const std::string& channel, const std::string& version) {
    return (channel.empty() ? "" : channel + "/") + version + "/";
}

bool IsChannelName(const std::string& name) {
    if (name.empty() || name.size() > 64)
        return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    });
}

std::string ChannelFor(const std::vector<std::string>& channels, const std::string& keptFile) {
    if (channels.empty())
        return "";
    std::string kept = host::Files::Get().readText(keptFile);
    // KeepChannel ends the name with a newline, which has to go before the exact comparison with
    // the list.
    while (!kept.empty() && (kept.back() == '\n' || kept.back() == '\r'))
        kept.pop_back();
    return Listed(channels, kept) ? kept : channels.front();
}

bool KeepChannel(const std::vector<std::string>& channels, const std::string& name,
                 const std::string& keptFile, std::string* why) {
    if (channels.empty()) {
        *why = "error channels are off";
        return false;
    }
    if (!Listed(channels, name)) {
        *why = "error channel " + name + " is not listed";
        return false;
    }
    if (!host::Files::Get().writeText(keptFile, name + "\n")) {
        *why = "error cannot keep the channel";
        return false;
    }
    return true;
}

bool ReadRollout(const char* data, size_t size, Rollout* out) {
    rapidjson::Document doc;
    if (!ParseObject(data, size, &doc))
        return false;
    auto r = doc.FindMember(kRollout);
    if (r == doc.MemberEnd() || !r->value.IsObject())
        return false;
    auto release = r->value.FindMember(kRolloutRelease);
    auto percent = r->value.FindMember(kRolloutPercent);
    auto previous = r->value.FindMember(kRolloutPrevious);
    // Each member is tested for presence before its value is read, so the order of these tests
    // matters. A percent written as 50.0 is not an integer to RapidJSON and is refused.
    if (release == r->value.MemberEnd() || !release->value.IsString() ||
        release->value.GetStringLength() == 0 || percent == r->value.MemberEnd() || !percent->value.IsInt() ||
        percent->value.GetInt() < 0 || percent->value.GetInt() > 100 || previous == r->value.MemberEnd() ||
        !previous->value.IsObject())
        return false;
    // Filled in only after the checks above, so a false return leaves out as it was.
    out->release.assign(release->value.GetString(), release->value.GetStringLength());
    out->percent = percent->value.GetInt();
    out->previous = Compact(previous->value);
    return true;
}

int SideOf(const std::string& deviceId, const std::string& release) {
    const std::string text = deviceId + "/" + release;
    const std::string digest = Kiv::MD5Util::Encode(text.data(), text.size());
    // Eight hex digits fit unsigned long, which has at least 32 bits. A digest starting 000000ff
    // gives 255, so side 55.
    const unsigned long head = std::strtoul(digest.substr(0, 8).c_str(), nullptr, 16);
    return static_cast<int>(head % 100);
}

std::string Choose(const char* data, size_t size, const std::string& file, std::string (*deviceId)()) {
    Rollout rollout;
    if (!ReadRollout(data, size, &rollout))
        return std::string(data ? data : "", data ? size : 0);
    const int side = SideOf(deviceId(), rollout.release);
    // Sides end at 99, so 0 percent takes in no device and 100 takes in every one; side 55 is
    // outside at 55 and inside at 56.
    const bool inside = side < rollout.percent;
    Kiv::Log::Verbose(KIV_TAG, "%s: release %s is rolled out to %d%%, this device's side is %d: %s",
                      file.c_str(), rollout.release.c_str(), rollout.percent, side,
                      inside ? "it takes the release" : "it takes the previous one");
    return inside ? std::string(data, size) : rollout.previous;
}

bool WithRollout(const std::string& text, const Rollout& rollout, std::string* out) {
    rapidjson::Document doc;
    if (!ParseObject(text.data(), text.size(), &doc))
        return false;
    rapidjson::Document previous;
    if (!ParseObject(rollout.previous.data(), rollout.previous.size(), &previous))
        return false;
    // AddMember does not look for an existing name, so the old member goes first or the file would
    // carry two.
    doc.RemoveMember(kRollout);
    auto& a = doc.GetAllocator();
    rapidjson::Value member(rapidjson::kObjectType);
    member.AddMember(rapidjson::StringRef(kRolloutRelease), rapidjson::Value(rollout.release.c_str(), a), a);
    member.AddMember(rapidjson::StringRef(kRolloutPercent), rollout.percent, a);
    // The previous document has its own allocator, so its tree is copied deep into the one that
    // doc owns.
    member.AddMember(rapidjson::StringRef(kRolloutPrevious), rapidjson::Value(previous, a), a);
    doc.AddMember(rapidjson::StringRef(kRollout), member, a);
    *out = Compact(doc);
    return true;
}

bool WithoutRollout(const std::string& text, std::string* out) {
    rapidjson::Document doc;
    if (!ParseObject(text.data(), text.size(), &doc))
        return false;
    // A file without the member loses nothing here and is still rewritten in compact form.
    doc.RemoveMember(kRollout);
    *out = Compact(doc);
    return true;
}

}  // namespace release_choice
