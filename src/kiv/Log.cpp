#include "kiv/Log.h"

#include <algorithm>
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

// The text of a format whose one conversion is a "%s" (the bridge's and the scripts' lines), put
// together without printf and so with its length known before it is written: in `stack` when it
// fits, else in `heap`. Null, with nothing read from `args`, for any other format.
const char* FormatOneString(const char* format, va_list args, char (&stack)[kStackSize], std::string* heap) {
    const char* percent = std::strchr(format, '%');
    if (!percent || percent[1] != 's' || std::strchr(percent + 2, '%'))
        return nullptr;
    const char* arg = va_arg(args, const char*);
    if (!arg)
        arg = "(null)";  // as printf writes it
    const size_t head = static_cast<size_t>(percent - format), size = std::strlen(arg);
    const size_t tail = std::strlen(percent + 2);
    char* out = stack;
    if (head + size + tail >= kStackSize) {
        heap->resize(head + size + tail);
        out = &(*heap)[0];
    }
    std::copy_n(format, head, out);
    std::copy_n(arg, size, out + head);
    std::copy_n(percent + 2, tail + 1, out + head + size);  // with the format's zero byte
    return out;
}

void Write(int priority, const char* tag, const char* format, va_list args) {
    if (!host::LogWanted(priority, tag))
        return;  // a silenced log costs no formatting
    char stack[kStackSize];
    std::string heap;
    va_list copy;
    va_copy(copy, args);
    const char* text = FormatOneString(format, args, stack, &heap);
    if (!text) {
        // Any other format goes through printf. A line of it longer than the stack buffer is rare
        // (the engine's are short) and is formatted again into a buffer of its size.
        const int n = std::vsnprintf(stack, sizeof stack, format, args);
        text = stack;
        if (n < 0) {
            stack[0] = '\0';
        } else if (static_cast<size_t>(n) >= sizeof stack) {
            heap.resize(static_cast<size_t>(n));
            std::vsnprintf(&heap[0], heap.size() + 1, format, copy);
            text = heap.c_str();
        }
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
