// Which release a device takes: the channel it follows (init.json's "channels", the choice kept in
// the data folder) and its side of a staged rollout (a descriptor's or catalogue's "rollout").
// Pure functions except where a file is named; main thread for the ones that touch files.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace release_choice {

// The data folder's file that keeps the channel chosen with "@U","channel,NAME".
constexpr char kChannelFile[] = ".channel";

// init.json's "channels" (content_format::kInitChannels) lists the channel names a build may
// follow, the first being its default.
//
// A channel name: 1 to 64 letters, digits, "-" or "_" (it becomes one segment of an address and one
// folder of the published tree, so nothing in it may need encoding or lead elsewhere).
bool IsChannelName(const std::string& name);

// The folder of a release below the content server's address, also the published tree's:
// "CHANNEL/VERSION/", or "VERSION/" while `channel` is "" (channels off).
std::string ReleaseFolder(const std::string& channel, const std::string& version);

// The channel a start follows: the one kept in `keptFile` when `channels` lists it, else the first
// of `channels`. "" when `channels` is empty (channels are off).
std::string ChannelFor(const std::vector<std::string>& channels, const std::string& keptFile);

// Keeps `name` in `keptFile` for the next start. False with `why` (not null) set to the reply the
// scripts get: when channels are off, when `channels` does not list the name, or when the file
// cannot be written.
bool KeepChannel(const std::vector<std::string>& channels, const std::string& name,
                 const std::string& keptFile, std::string* why);

// The "rollout" member of a descriptor or catalogue:
//   "rollout": {"release": ID, "percent": P, "previous": {...}}
// ID names the release (the same text in the descriptor and the catalogue of one release), P is a
// whole number from 0 to 100, and "previous" is the whole descriptor or catalogue a device outside
// the rollout takes instead (without a "rollout" of its own).
constexpr char kRollout[] = "rollout";
constexpr char kRolloutRelease[] = "release";
constexpr char kRolloutPercent[] = "percent";
constexpr char kRolloutPrevious[] = "previous";

struct Rollout {
    std::string release;
    int percent = 100;
    std::string previous;  // the previous file's text, compact JSON with a line end
};

// Reads the member from a descriptor's or catalogue's bytes. False when the file has none or it is
// not as above (a device then takes the file as it is, as a shell without rollout support does).
bool ReadRollout(const char* data, size_t size, Rollout* out);

// A device's side, from 0 to 99: the first 8 hex digits of MD5(deviceId + "/" + release) read as a
// 32-bit number, modulo 100. The device is inside the rollout when its side is below the percent, so
// it keeps its side from start to start and draws again for another release.
int SideOf(const std::string& deviceId, const std::string& release);

// The bytes a device reads in place of a descriptor's or catalogue's `data`: the file itself, or
// "previous" when it carries a rollout that leaves this device out. `deviceId` is asked for only
// when there is a rollout. `file` names the file in the one line logged about a rollout.
std::string Choose(const char* data, size_t size, const std::string& file, std::string (*deviceId)());

// The file's text with its "rollout" member set (replacing one it has), compact JSON with a line
// end; the other members keep their order and form. False when `text` is not a JSON object.
bool WithRollout(const std::string& text, const Rollout& rollout, std::string* out);
// The file's text without a "rollout" member, in the same form. False when it is not a JSON object.
bool WithoutRollout(const std::string& text, std::string* out);

}  // namespace release_choice
