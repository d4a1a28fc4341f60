// Diagnostic lines for the system log. Any thread; one line per call, nothing added to it.
#pragma once

#include <cstddef>

namespace Kiv {

class Log {
  public:
    // Priority verbose (2): every ordinary line.
    static void Verbose(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Priority verbose: the line that Verbose(tag, "%s%s", head, text) writes, for a `text` whose
    // `size` is known (none of its bytes zero): it is neither measured nor copied on the way, and
    // nothing at all is done when nobody reads the line.
    static void VerboseText(const char* tag, const char* head, const char* text, size_t size) {
        VerboseText(tag, head, __builtin_strlen(head), text, size);  // a literal's size is known here
    }
    static void VerboseText(const char* tag, const char* head, size_t headSize, const char* text,
                            size_t size);
    // Priority warning (5): lines of this build beyond the device's own that warn and go on (a
    // script package over plain http, an offline start, a splash picture skipped).
    static void Warning(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Priority error (6): socket-layer failures, alert callback errors, exceptions; and this
    // build's reasons for refusing, rolling back or failing an update.
    static void Error(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
};

}  // namespace Kiv

// The tag every native line carries, and the one for lines the scripts print.
#define KIV_TAG "PXPXHH"
#define KIV_LUA_TAG "PXPXHH-lua"
