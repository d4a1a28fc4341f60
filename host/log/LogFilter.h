// Which system-log lines the host's standard-error echo shows. Host only: a device's system log
// has filters of its own. Implemented in LogSink.cpp. Any thread.
#pragma once

#include <string>

namespace host {

// Adds filters as logcat's: space-separated "TAG:P" pairs and "*:P" for the other tags, P one of
// V D I W E F S (S shows nothing); "TAG" alone is "TAG:V". A tag without a pair shows everything,
// as with no filter at all. The engine's own lines have the tag "engine" and priority I.
// Receivers get every line whatever the filter. The environment variable EXSHELL_LOG holds pairs
// that apply from the first line on; later calls add theirs (a pair for the same tag replaces the
// earlier one). False, with `error` set and nothing changed, when a pair is malformed.
bool AddLogFilter(const std::string& spec, std::string* error);
// The filters in force, as pairs that AddLogFilter takes ("" when everything is shown).
std::string LogFilterText();

}  // namespace host
