// The host stand-in for the device's system log, and the engine's own log output.
// Any thread may write; each call is one whole line.
#pragma once

#include <string>
#include <vector>

namespace host {

// Android log priorities, by their numeric values.
enum LogPriority { kLogVerbose = 2, kLogDebug = 3, kLogInfo = 4, kLogWarn = 5, kLogError = 6, kLogFatal = 7 };

struct LogLine {
    int priority;
    std::string tag;
    std::string text;
    bool operator==(const LogLine& o) const {
        return priority == o.priority && tag == o.tag && text == o.text;
    }
};

// Writes one system-log line. On the host it goes to standard error as "V/TAG: text" (unless echo
// is off) and to every active capture.
void LogWrite(int priority, const char* tag, const char* text);

// The engine's own line-based output (not the system log): "[engine] text" on standard error.
// Captured with the tag "engine" and priority kLogInfo.
void EngineLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Turns the standard-error echo on or off (tests switch it off when EXSHELL_LOG_QUIET is set).
void SetLogEcho(bool on);

// Records every line written while it lives, from any thread. Captures may nest.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const;
    // Texts of the lines with this tag, in order.
    std::vector<std::string> texts(const std::string& tag = "PXPXHH") const;
    bool contains(const std::string& text, const std::string& tag = "PXPXHH") const;
    size_t count(const std::string& text, const std::string& tag = "PXPXHH") const;
    void clear();

    // Called by the sink for every line.
    void add(int priority, const char* tag, const char* text);

  private:
    struct State;
    State* state_;
};

}  // namespace host
