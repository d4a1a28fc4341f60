#include "kiv/Log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/log/LogSink.h"

namespace Kiv {
namespace {

constexpr size_t kFirstSize = 1024;
constexpr size_t kKeptSize = 64 * 1024;

// A format whose one conversion is a "%s" (the bridge's and the scripts' lines): its text is put
// together without printf. False, with nothing read from `args`, for any other format.
bool FormatOneString(const char* format, va_list args, std::string* text) {
    const char* percent = std::strchr(format, '%');
    if (!percent || percent[1] != 's' || std::strchr(percent + 2, '%'))
        return false;
    const char* arg = va_arg(args, const char*);
    if (!arg)
        arg = "(null)";  // as printf writes it
    const size_t head = static_cast<size_t>(percent - format), size = std::strlen(arg);
    const size_t tail = std::strlen(percent + 2);
    if (text->size() <= head + size + tail)
        text->resize(head + size + tail + 1);
    char* out = &(*text)[0];
    std::memcpy(out, format, head);
    std::memcpy(out + head, arg, size);
    std::memcpy(out + head + size, percent + 2, tail + 1);
    return true;
}

// Formats into a buffer of the thread's own that keeps the size of its longest line (up to
// kKeptSize), so a line is formatted once unless it is the longest yet.
void Write(int priority, const char* tag, const char* format, va_list args) {
    thread_local std::string text(kFirstSize, '\0');
    va_list copy;
    va_copy(copy, args);
    if (!FormatOneString(format, args, &text)) {
        const int n = std::vsnprintf(&text[0], text.size(), format, args);
        if (n < 0)
            text[0] = '\0';
        else if (n >= static_cast<int>(text.size())) {
            text.resize(static_cast<size_t>(n) + 1);
            std::vsnprintf(&text[0], text.size(), format, copy);
        }
    }
    va_end(copy);
    host::LogWrite(priority, tag, text.c_str());
    if (text.size() > kKeptSize) {
        text.assign(kFirstSize, '\0');
        text.shrink_to_fit();
    }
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
