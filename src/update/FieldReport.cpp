#include "update/FieldReport.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <random>
#include <vector>

#include "kiv/Exception.h"
#include "kiv/Log.h"
#include "kiv/ShellLevel.h"
#include "platform/files/Files.h"
#include "platform/http/HttpClient.h"
#include "update/ExUtil.h"
#include "update/Signature.h"
#include "update/UpdateSettings.h"

namespace field_report {

namespace {

// A reason longer than this is cut, so every report fits its bound.
constexpr size_t kMaxReasonBytes = 512;

// The send in flight (0: none). Its callback may be dropped unrun (the HTTP client's shutdown
// drops what is in flight), so the flag goes with the callback's own end, not only with its run.
unsigned g_inFlight = 0;
unsigned g_lastSend = 0;

struct InFlight {
    unsigned id;
    explicit InFlight(unsigned sent) : id(sent) { g_inFlight = sent; }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight() {
        if (g_inFlight == id)
            g_inFlight = 0;
    }
};

// A device whose Java side lacks the id method throws; a report must never stop a start, so it
// then names the hash of an empty id.
std::string DeviceId() {
    try {
        return ExUtil::Get()->getDeviceID();
    } catch (const Kiv::Exception&) {
        return std::string();
    }
}

// The queued reports, one per line, oldest first. A file past the queue's bound was not written
// by this code and is dropped whole.
std::vector<std::string> ReadQueue(const std::string& path) {
    std::vector<std::string> lines;
    host::Files& files = host::Files::Get();
    if (!files.exists(path))
        return lines;
    const std::vector<uint8_t> bytes = files.readBytes(path);
    if (bytes.size() > kMaxQueued * (kMaxReportBytes + 1))
        return lines;
    std::string line;
    for (uint8_t b : bytes) {
        if (b != '\n') {
            line += static_cast<char>(b);
            continue;
        }
        if (!line.empty() && line.size() <= kMaxReportBytes)
            lines.push_back(line);
        line.clear();
    }
    return lines;
}

void WriteQueue(const std::string& path, const std::vector<std::string>& lines) {
    host::Files& files = host::Files::Get();
    if (lines.empty()) {
        if (files.exists(path))
            files.removeFile(path);
        return;
    }
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    // A report lost to a power cut costs nothing a start needs, so no flush is waited for.
    if (!files.writeText(path, text, host::Files::Durability::kAtBarrier))
        Kiv::Log::Warning(KIV_TAG, "cannot keep the field reports in %s: %s", path.c_str(),
                          files.lastWriteError().c_str());
}

// Posts the oldest queued report; on a 2xx answer it leaves the queue and the next one goes.
// A failure leaves it queued for the next start.
void SendOldest() {
    const update::Settings& settings = update::CurrentSettings();
    if (g_inFlight != 0 || settings.reportUrl.empty())
        return;
    const std::vector<std::string> lines = ReadQueue(settings.reportQueue);
    if (lines.empty())
        return;
    auto flight = std::make_shared<InFlight>(++g_lastSend == 0 ? ++g_lastSend : g_lastSend);
    const std::string& sent = lines.front();
    host::HttpOptions options;
    options.headers = {"Content-Type: application/json"};
    options.postBody = sent;
    options.background = true;
    const std::string url = settings.reportUrl;
    // The concurrent path, so a slow collector never holds up the content update's requests
    // queued behind it; one report at a time is in flight.
    host::HttpClient::Get().sendConcurrent(
        {url,
         [sent, url, flight](const host::HttpResponse& response) {
             g_inFlight = 0;
             const update::Settings& now = update::CurrentSettings();
             if (!response.succeeded) {
                 Kiv::Log::Verbose(KIV_TAG, "field report to %s not sent (%s): kept for the next start",
                                   url.c_str(), response.reason.c_str());
                 return;
             }
             std::vector<std::string> queued = ReadQueue(now.reportQueue);
             if (!queued.empty() && queued.front() == sent)
                 queued.erase(queued.begin());
             WriteQueue(now.reportQueue, queued);
             SendOldest();
         }},
        options);
}

}  // namespace

const char* Name(Outcome outcome) {
    switch (outcome) {
        case Outcome::kInstalled:
            return "installed";
        case Outcome::kRolledBack:
            return "rolled_back";
        case Outcome::kOfflineStart:
            return "offline_start";
        case Outcome::kRefused:
            return "refused";
    }
    return "refused";
}

std::string Channel() {
    return update::CurrentSettings().channel;
}

std::string DeviceHash(const std::string& reportUrl, const std::string& deviceId) {
    const std::string salted = "exshell-report\n" + reportUrl + "\n" + deviceId;
    return content_signature::Sha256Hex(salted.data(), salted.size()).substr(0, 32);
}

std::string Format(Outcome outcome, const std::string& release, const std::string& reason, long long time) {
    const update::Settings& settings = update::CurrentSettings();
    std::string cut = reason.substr(0, kMaxReasonBytes);
    // Not in the middle of a UTF-8 sequence.
    while (!cut.empty() && cut.size() < reason.size() &&
           (static_cast<unsigned char>(cut.back()) & 0xC0) == 0x80)
        cut.pop_back();
    if (!cut.empty() && cut.size() < reason.size() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0xC0)
        cut.pop_back();
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartObject();
    w.Key("v");
    w.Int(1);
    // A resend (its answer lost, so it stayed queued) carries the same id, for the collector to
    // keep it once.
    static std::mt19937_64 random{std::random_device{}()};
    char id[17];
    std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(random()));
    w.Key("id");
    w.String(id);
    w.Key("outcome");
    w.String(Name(outcome));
    w.Key("reason");
    w.String(cut.c_str(), static_cast<rapidjson::SizeType>(cut.size()));
    w.Key("release");
    w.String(release.c_str(), static_cast<rapidjson::SizeType>(release.size()));
    w.Key("channel");
    const std::string channel = Channel();
    w.String(channel.c_str(), static_cast<rapidjson::SizeType>(channel.size()));
    w.Key("shell");
    w.Int(shell_api::kLevel);
    w.Key("device");
    const std::string device = DeviceHash(settings.reportUrl, DeviceId());
    w.String(device.c_str(), static_cast<rapidjson::SizeType>(device.size()));
    w.Key("time");
    w.Int64(time);
    w.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

void Record(Outcome outcome, const std::string& release, const std::string& reason) {
    const update::Settings& settings = update::CurrentSettings();
    if (settings.reportUrl.empty() || settings.reportQueue.empty())
        return;
    std::string line =
        Format(outcome, release.substr(0, 64), reason, static_cast<long long>(std::time(nullptr)));
    if (line.size() > kMaxReportBytes)
        return;
    std::vector<std::string> lines = ReadQueue(settings.reportQueue);
    lines.push_back(std::move(line));
    if (lines.size() > kMaxQueued)
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(kMaxQueued));
    WriteQueue(settings.reportQueue, lines);
    SendOldest();
}

void SendQueued() {
    SendOldest();
}

}  // namespace field_report
