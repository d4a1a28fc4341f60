// Field reports: with "report_url" in the boot configuration, one small JSON object per update
// outcome is posted to that address, so a team sees installs, rollbacks, offline starts and
// refusals per release. Reports wait in a bounded queue file in the data folder and are sent one
// at a time on the HTTP client's network thread, in the background; a report that cannot be sent
// stays queued for the next start. Nothing here ever delays or fails a start, and without the key
// nothing is written or sent. Main thread only.
#pragma once

#include <cstddef>
#include <string>

namespace field_report {

enum class Outcome {
    kInstalled,     // a downloaded package was installed
    kRolledBack,    // the package on trial was replaced by the last good one
    kOfflineStart,  // the start went on with the kept package (or tree) without the descriptor
    kRefused,       // a release or one of its files was not taken
};

// The queue keeps the newest kMaxQueued reports (older ones are dropped first), each at most
// kMaxReportBytes, so a storm of reports never grows the data folder past that bound.
constexpr size_t kMaxQueued = 32;
constexpr size_t kMaxReportBytes = 1024;

// Queues one report of `outcome` for the release of package digest `release` (a tree's manifest
// digest for a tree installed by the file; "" when the release cannot be told) with `reason` (""
// when it has none), then sends the queue. Does nothing while the update settings have no report
// address.
void Record(Outcome outcome, const std::string& release, const std::string& reason);
// Sends what earlier starts queued; the boot calls it once the settings are configured.
void SendQueued();

// The channel a report names: "" while builds follow no channel.
std::string Channel();
// What a report carries in place of the device id: the first 32 hex digits of the SHA-256 of
// "exshell-report\n" + `reportUrl` + "\n" + `deviceId`. Stable for one device and collector,
// different for another collector, and the id cannot be read back from it.
std::string DeviceHash(const std::string& reportUrl, const std::string& deviceId);
// The report's JSON text as it is queued and posted (one line, at most kMaxReportBytes).
std::string Format(Outcome outcome, const std::string& release, const std::string& reason, long long time);
// The outcome's name in a report ("installed", "rolled_back", "offline_start", "refused").
const char* Name(Outcome outcome);

}  // namespace field_report
