// The host stand-in for the device's system log, and the engine's own log output.
// Any thread may write; each call is one whole line.
#pragma once

#include <string>

namespace host {

// Android log priorities, by their numeric values.
enum LogPriority { kLogVerbose = 2, kLogDebug = 3, kLogInfo = 4, kLogWarn = 5, kLogError = 6, kLogFatal = 7 };

// Writes one system-log line. On the host it goes to standard error as "V/TAG: text" (unless echo
// is off) and to every attached receiver.
void LogWrite(int priority, const char* tag, const char* text);
// Whether a line of this priority and tag would reach anyone (on the host: the echo, which its
// filters may hide, or an attached receiver). False lets the core skip putting the line together;
// writing it anyway is harmless. Any thread.
bool LogWanted(int priority, const char* tag);

// The engine's own line-based output (not the system log): "[engine] text" on standard error.
// Receivers get it with the tag "engine" and priority kLogInfo.
void EngineLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Which lines the standard-error echo shows, as logcat's filters: space-separated "TAG:P" pairs
// and "*:P" for the other tags, P one of V D I W E F S (S shows nothing); "TAG" alone is
// "TAG:V". A tag without a pair shows everything, as with no filter at all. The engine's own
// lines have the tag "engine" and priority I. Receivers get every line whatever the filter.
// The environment variable EXSHELL_LOG holds pairs that apply from the first line on; later
// calls add theirs (a pair for the same tag replaces the earlier one). Any thread. False, with
// `error` set and nothing changed, when a pair is malformed.
bool AddLogFilter(const std::string& spec, std::string* error);
// The filters in force, as pairs that AddLogFilter takes ("" when everything is shown).
std::string LogFilterText();

// Gets every line written while attached, from the writing thread (on the host, the tests' log
// capture and the host program's log watch).
class LogReceiver {
  public:
    virtual void receive(int priority, const char* tag, const char* text) = 0;

  protected:
    ~LogReceiver() = default;
};

}  // namespace host
