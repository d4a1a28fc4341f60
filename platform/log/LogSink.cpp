#include "platform/log/LogSink.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace host {

struct LogCapture::State {
    mutable std::mutex mutex;
    std::vector<LogLine> lines;
};

namespace {

std::mutex& CapturesMutex() {
    static std::mutex m;
    return m;
}
std::vector<LogCapture*>& Captures() {
    static std::vector<LogCapture*> v;
    return v;
}
std::atomic<bool>& Echo() {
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
    std::lock_guard<std::mutex> lock(CapturesMutex());
    for (LogCapture* c : Captures())
        c->add(priority, tag, text);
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

void SetLogEcho(bool on) {
    Echo().store(on);
}

LogCapture::LogCapture() : state_(new State) {
    std::lock_guard<std::mutex> lock(CapturesMutex());
    Captures().push_back(this);
}

LogCapture::~LogCapture() {
    {
        std::lock_guard<std::mutex> lock(CapturesMutex());
        auto& v = Captures();
        v.erase(std::remove(v.begin(), v.end(), this), v.end());
    }
    delete state_;
}

void LogCapture::add(int priority, const char* tag, const char* text) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->lines.push_back(LogLine{priority, tag, text});
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->lines;
}

std::vector<std::string> LogCapture::texts(const std::string& tag) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<std::string> out;
    for (const auto& l : state_->lines)
        if (l.tag == tag)
            out.push_back(l.text);
    return out;
}

bool LogCapture::contains(const std::string& text, const std::string& tag) const {
    return count(text, tag) > 0;
}

size_t LogCapture::count(const std::string& text, const std::string& tag) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return static_cast<size_t>(
        std::count_if(state_->lines.begin(), state_->lines.end(),
                      [&](const LogLine& l) { return l.tag == tag && l.text == text; }));
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->lines.clear();
}

}  // namespace host
