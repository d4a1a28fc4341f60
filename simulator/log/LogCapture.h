// Log capture for tests: records the system-log and engine lines written while it lives.
// Host extras only (a device has no capture). Any thread may write while a capture lives; read it
// from the thread that owns it.
#pragma once

#include <string>
#include <vector>

#include "host/log/LogReceiver.h"
#include "platform/log/LogSink.h"  // the priorities of the captured lines

namespace host {

struct LogLine {
    int priority;
    std::string tag;
    std::string text;
    bool operator==(const LogLine& o) const {
        return priority == o.priority && tag == o.tag && text == o.text;
    }
};

// Records every line written while it lives, from any thread. Captures may nest.
class LogCapture final : public LogReceiver {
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
    void receive(int priority, const char* tag, const char* text) override { add(priority, tag, text); }

  private:
    struct State;
    State* state_;
};

}  // namespace host
