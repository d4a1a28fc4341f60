#include "update/FieldReport.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <ctime>
#include <vector>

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
constexpr char kLane[] = "field-reports";

bool g_sending = false;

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
    if (g_sending || settings.reportUrl.empty())
        return;
    const std::vector<std::string> lines = ReadQueue(settings.reportQueue);
    if (lines.empty())
        return;
    g_sending = true;
    const std::string sent = lines.front();
    host::HttpOptions options;
    options.headers = {"Content-Type: application/json"};
    options.postBody = sent;
    options.background = true;
    // Its own lane, so a slow collector never holds up the content update's requests.
    options.lane = kLane;
    options.laneLimit = 1;
    const std::string url = settings.reportUrl;
    host::HttpClient::Get().sendConcurrent(
        {url,
         [sent, url](const host::HttpResponse& response) {
             g_sending = false;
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
    return std::string();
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
    const std::string device = DeviceHash(settings.reportUrl, ExUtil::Get()->getDeviceID());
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
    // A start begins with nothing of its own in flight: a send an earlier game in this process
    // left unanswered was dropped with its network thread.
    g_sending = false;
    SendOldest();
}

}  // namespace field_report
