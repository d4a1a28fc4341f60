// The host stand-in for the device's system log, and the engine's own log output.
// Any thread may write; each call is one whole line.
#pragma once

#include <cstddef>

namespace host {

// Android log priorities, by their numeric values.
enum LogPriority { kLogVerbose = 2, kLogDebug = 3, kLogInfo = 4, kLogWarn = 5, kLogError = 6, kLogFatal = 7 };

// Writes one system-log line. On the host it goes to standard error as "V/TAG: text" (unless the
// echo is off or filtered, host/log/LogFilter.h) and to every attached receiver
// (host/log/LogReceiver.h).
void LogWrite(int priority, const char* tag, const char* text);
// The same line given as `count` pieces of known size, none holding a zero byte, that make its
// text when joined without separators: the sink puts them together where it keeps the line, so a
// long line is copied once and measured never. A device joins them for its log call.
struct LogPiece {
    const char* data;
    size_t size;
};
void LogWritePieces(int priority, const char* tag, const LogPiece* pieces, size_t count);
// Whether a line of this priority and tag would reach anyone (on the host: the echo, which its
// filters may hide, or an attached receiver). False lets the core skip putting the line together;
// writing it anyway is harmless. Any thread.
bool LogWanted(int priority, const char* tag);

// The engine's own line-based output (not the system log): "[engine] text" on standard error.
// On the host, receivers get it with the tag "engine" and priority kLogInfo.
void EngineLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace host
