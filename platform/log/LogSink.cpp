#include "platform/log/LogSink.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace host {

namespace {

std::mutex& ReceiversMutex() {
    static std::mutex m;
    return m;
}
std::vector<LogReceiver*>& Receivers() {
    static std::vector<LogReceiver*> v;
    return v;
}
std::atomic<bool>& Echo() {
    // The variable only has to exist: even an empty value turns the echo off.
    static std::atomic<bool> on{std::getenv("EXSHELL_LOG_QUIET") == nullptr};
    return on;
}

char PriorityLetter(int priority) {
    switch (priority) {
        case kLogVerbose:
            return 'V';
        case kLogDebug:
            return 'D';
        case kLogInfo:
            return 'I';
        case kLogWarn:
            return 'W';
        case kLogError:
            return 'E';
        case kLogFatal:
            return 'F';
        default:
            return '?';
    }
}

void Dispatch(int priority, const char* tag, const char* text) {
    // Held while the receivers run, so detaching waits for a line in progress. A receiver must not
    // log, attach or detach from receive(), as that would lock this mutex again.
    std::lock_guard<std::mutex> lock(ReceiversMutex());
    for (LogReceiver* r : Receivers())
        r->receive(priority, tag, text);
}

}  // namespace

void LogWrite(int priority, const char* tag, const char* text) {
    if (!tag)
        tag = "";
    if (!text)
        text = "";
    if (Echo().load())
        std::fprintf(stderr, "%c/%s: %s\n", PriorityLetter(priority), tag, text);
    Dispatch(priority, tag, text);
}

void EngineLog(const char* format, ...) {
    char stack[1024];
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(stack, sizeof stack, format, args);
    va_end(args);
    std::string text;
    if (n >= static_cast<int>(sizeof stack)) {
        text.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(&text[0], text.size(), format, copy);
        text.resize(static_cast<size_t>(n));
    } else if (n > 0) {
        text.assign(stack, static_cast<size_t>(n));
    }
    va_end(copy);
    if (Echo().load())
        std::fprintf(stderr, "[engine] %s\n", text.c_str());
    Dispatch(kLogInfo, "engine", text.c_str());
}

void LogSink::setEchoForTests(bool on) {
    Echo().store(on);
}

void LogSink::attachForTests(LogReceiver* receiver) {
    std::lock_guard<std::mutex> lock(ReceiversMutex());
    Receivers().push_back(receiver);
}

void LogSink::detachForTests(LogReceiver* receiver) {
    std::lock_guard<std::mutex> lock(ReceiversMutex());
    auto& v = Receivers();
    // Removes every entry for this receiver, also when it was attached twice; one that isn't
    // attached is ignored.
    v.erase(std::remove(v.begin(), v.end(), receiver), v.end());
}

}  // namespace host
