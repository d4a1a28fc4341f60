#include "kiv/Log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/log/LogSink.h"

namespace Kiv {
namespace {

// Most lines fit on the stack; a longer one gets a buffer of its own. (No buffer is kept per
// thread: lines are written until the very end of the process, after such a buffer is gone.)
constexpr size_t kStackSize = 4096;

void Write(int priority, const char* tag, const char* format, va_list args) {
    if (!host::LogWanted(priority, tag))
        return;  // a silenced log costs no formatting
    // A format whose one conversion is a "%s" (the bridge's and the scripts' lines) goes to the
    // sink as its three pieces, without printf and without a copy, at any length.
    const char* percent = std::strchr(format, '%');
    if (percent && percent[1] == 's' && !std::strchr(percent + 2, '%')) {
        const char* arg = va_arg(args, const char*);
        if (!arg)
            arg = "(null)";  // as printf writes it
        const host::LogPiece pieces[] = {{format, static_cast<size_t>(percent - format)},
                                         {arg, std::strlen(arg)},
                                         {percent + 2, std::strlen(percent + 2)}};
        host::LogWritePieces(priority, tag, pieces, 3);
        return;
    }
    // Any other format goes through printf. A line of it longer than the stack buffer is rare (the
    // engine's are short) and is formatted again into a buffer of its size.
    char stack[kStackSize];
    std::string heap;
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(stack, sizeof stack, format, args);
    const char* text = stack;
    if (n < 0) {
        stack[0] = '\0';
    } else if (static_cast<size_t>(n) >= sizeof stack) {
        heap.resize(static_cast<size_t>(n));
        std::vsnprintf(&heap[0], heap.size() + 1, format, copy);
        text = heap.c_str();
    }
    va_end(copy);
    host::LogWrite(priority, tag, text);
}

}  // namespace

void Log::Verbose(const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Write(host::kLogVerbose, tag, format, args);
    va_end(args);
}

void Log::VerboseText(const char* tag, const char* head, size_t headSize, const char* text, size_t size) {
    if (!host::LogWanted(host::kLogVerbose, tag))
        return;
    const host::LogPiece pieces[] = {{head, headSize}, {text, size}};
    host::LogWritePieces(host::kLogVerbose, tag, pieces, 2);
}

void Log::Warning(const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Write(host::kLogWarn, tag, format, args);
    va_end(args);
}

void Log::Error(const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Write(host::kLogError, tag, format, args);
    va_end(args);
}

}  // namespace Kiv
