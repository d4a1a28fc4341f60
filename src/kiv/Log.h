// Diagnostic lines for the system log. Any thread; one line per call, nothing added to it.
#pragma once

namespace Kiv {

class Log {
  public:
    // Priority verbose (2): every ordinary line.
    static void Verbose(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Priority error (6): socket-layer failures, alert callback errors, exceptions.
    static void Error(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
};

}  // namespace Kiv

// The tag every native line carries, and the one for lines the scripts print.
#define KIV_TAG "PXPXHH"
#define KIV_LUA_TAG "PXPXHH-lua"
