/*
 * Decides whether a signed file is recent enough to use, and remembers what was accepted. Accept
 * tests the file's own fault and expiry first, then compares its serial and digest with the
 * highest serial recorded for the same URL, and writes the record back when there is something new
 * to keep. The record is read again on each call that gets that far, so the file on disk is the
 * state shared between calls and starts. Two in-memory strings carry the catalogue digests from
 * SetBoundCatalogue to their readers and are empty until it runs.
 */
#include "update/Freshness.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "kiv/Json.h"
#include "kiv/Log.h"
#include "platform/core/Clock.h"
#include "platform/files/Files.h"
#include "update/Signature.h"
#include "update/UpdateSettings.h"

namespace content_freshness {

namespace {

constexpr char kRecordName[] = ".content-serials.json";
constexpr char kSerial[] = "serial";
constexpr char kSha256[] = "sha256";

std::string& Bound() {
    static std::string bound;
    return bound;
}

std::string& BoundPreviousText() {
    static std::string bound;
    return bound;
}

// One entry per signed file and key: "KEY URL" with the key in base64.
std::string EntryName(const std::string& url, const std::string& key) {
    // Base64 has no spaces, so the first space ends the key, and a space plus the URL is a suffix
    // that Accept can match whatever the key.
    return content_signature::ToBase64(key.data(), key.size()) + " " + url;
}

bool Refuse(std::string* why, const std::string& text) {
    if (why)
        *why = text;
    return false;
}

}  // namespace

// Cuts the package path after its last slash: "data/lua.zip" gives "data/.content-serials.json",
// and a path without a slash gives the bare name.
std::string RecordPath() {
    const std::string& zip = update::CurrentSettings().luaZipPath;
    const size_t slash = zip.rfind('/');
    return (slash == std::string::npos ? std::string() : zip.substr(0, slash + 1)) + kRecordName;
}

bool Accept(const std::string& url, const std::string& key, const std::string& body,
            const content_format::Freshness& fresh, std::string* why) {
    if (!fresh.fault.empty())
        return Refuse(why, fresh.fault);
    if (!fresh.expires.empty()) {
        const long long now = host::Clock::Get().wallSeconds();
        // The second of expiry already counts as expired: with expiresAt 1000, a clock at 999
        // passes and 1000 is refused.
        if (now >= fresh.expiresAt) {
            return Refuse(why, "expired at " + content_format::FormatTime(fresh.expiresAt) +
                                   " (the device's clock reads " + content_format::FormatTime(now) + ")");
        }
    }
    host::Files& files = host::Files::Get();
    const std::string path = RecordPath();
    const std::string text = files.readText(path);
    rapidjson::Document doc;
    Kiv::ParseJson(&doc, text.c_str());
    // A missing or malformed record becomes an empty object, so recorded stays 0 and members can
    // be added below.
    if (text.empty() || doc.HasParseError() || !doc.IsObject())
        doc.SetObject();
    const std::string name = EntryName(url, key);
    const std::string sha256 = content_signature::Sha256Hex(body.data(), body.size());
    // Recorded per key, compared against the highest under any key: a release signed by a key
    // rotated out cannot bring back what a newer key replaced while both are listed.
    long long recorded = 0;
    std::string recordedSha;
    const std::string suffix = " " + url;
    for (auto m = doc.MemberBegin(); m != doc.MemberEnd(); ++m) {
        const std::string entryName(m->name.GetString(), m->name.GetStringLength());
        if (entryName.size() < suffix.size() ||
            entryName.compare(entryName.size() - suffix.size(), suffix.size(), suffix) != 0 ||
            !m->value.IsObject())
            continue;
        auto serial = m->value.FindMember(kSerial);
        auto digest = m->value.FindMember(kSha256);
        // Starting from 0 and taking only greater serials, the loop ends with the highest one and
        // the digest stored beside it.
        if (serial == m->value.MemberEnd() || !serial->value.IsInt64() ||
            serial->value.GetInt64() <= recorded)
            continue;
        recorded = serial->value.GetInt64();
        recordedSha =
            digest != m->value.MemberEnd() && digest->value.IsString() ? digest->value.GetString() : "";
    }
    auto entry = doc.FindMember(name.c_str());
    // With 7 recorded, 6 is refused, 7 needs the same digest, and 8 goes on to be recorded.
    if (fresh.serial < recorded) {
        return Refuse(why, "rollback: serial " + std::to_string(fresh.serial) + " is below serial " +
                               std::to_string(recorded) + " accepted before");
    }
    if (recorded > 0 && fresh.serial == recorded && sha256 != recordedSha)
        return Refuse(why,
                      "serial " + std::to_string(fresh.serial) + " was accepted before with other bytes");
    // Nothing new to record: the same file again under a key that recorded it.
    if (recorded > 0 && fresh.serial == recorded && entry != doc.MemberEnd())
        return true;
    // A file of a tree published before serials has none to record.
    if (!fresh.hasSerial || fresh.serial == 0)
        return true;
    rapidjson::Value value(rapidjson::kObjectType);
    value.AddMember(rapidjson::StringRef(kSerial), rapidjson::Value(static_cast<int64_t>(fresh.serial)),
                    doc.GetAllocator());
    // The digest is copied into the document's allocator, while the member names are only
    // referenced, which their static storage allows.
    value.AddMember(rapidjson::StringRef(kSha256), rapidjson::Value(sha256.c_str(), doc.GetAllocator()),
                    doc.GetAllocator());
    // Either branch moves value into the document. The iterator is still valid because doc's
    // member list has not changed since the lookup.
    if (entry != doc.MemberEnd())
        entry->value = value;
    else
        doc.AddMember(rapidjson::Value(name.c_str(), doc.GetAllocator()), value, doc.GetAllocator());
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    doc.Accept(w);
    // A record that cannot be written only weakens a later check; the failure is logged and the
    // file, fresh as it is, is used.
    if (!files.writeBytes(path, buffer.GetString(), buffer.GetSize())) {
        Kiv::Log::Error(KIV_TAG, "cannot record the accepted serials %s: %s", path.c_str(),
                        files.lastWriteError().c_str());
    } else {
        const size_t slash = path.rfind('/');
        files.syncDirectory(slash == std::string::npos ? "." : path.substr(0, slash));
    }
    return true;
}

// Both are replaced together, so leaving out previous clears the one set before.
void SetBoundCatalogue(const std::string& sha256, const std::string& previous) {
    Bound() = sha256;
    BoundPreviousText() = previous;
}

const std::string& BoundCatalogue() {
    return Bound();
}

const std::string& BoundPrevious() {
    return BoundPreviousText();
}

}  // namespace content_freshness
