#include "kiv/Log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/log/LogSink.h"

namespace Kiv {
namespace {

constexpr size_t kFirstSize = 1024;
constexpr size_t kKeptSize = 64 * 1024;

// Formats into a buffer of the thread's own that keeps the size of its longest line (up to
// kKeptSize), so a line is formatted once unless it is the longest yet.
void Write(int priority, const char* tag, const char* format, va_list args) {
    thread_local std::string text(kFirstSize, '\0');
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(&text[0], text.size(), format, args);
    if (n >= static_cast<int>(text.size())) {
        text.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(&text[0], text.size(), format, copy);
    }
    va_end(copy);
    host::LogWrite(priority, tag, n > 0 ? text.c_str() : "");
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
