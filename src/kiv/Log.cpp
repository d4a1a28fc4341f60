/*
 * Formats a printf-style line and passes it to the log sink with its priority, using the heap only
 * when the text outgrows a stack buffer.
 */
#include "kiv/Log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/log/LogSink.h"

namespace Kiv {
namespace {

void Write(int priority, const char* tag, const char* format, va_list args) {
    char stack[1024];
    va_list copy;
    // The first vsnprintf uses up args, so a second pass needs its own copy.
    va_copy(copy, args);
    int n = std::vsnprintf(stack, sizeof stack, format, args);
    // n leaves out the closing NUL: 1023 characters still fit, 1024 take the heap path.
    if (n >= static_cast<int>(sizeof stack)) {
        std::string text(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(&text[0], text.size(), format, copy);
        text.resize(static_cast<size_t>(n));
        host::LogWrite(priority, tag, text.c_str());
    } else {
        // A negative n means formatting failed; an empty line is written then.
        host::LogWrite(priority, tag, n > 0 ? stack : "");
    }
    va_end(copy);
}

}  // namespace

void Log::Verbose(const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Write(host::kLogVerbose, tag, format, args);
    va_end(args);
}

void Log::Error(const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Write(host::kLogError, tag, format, args);
    va_end(args);
}

}  // namespace Kiv
