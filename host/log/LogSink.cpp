#include "platform/log/LogSink.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "host/log/LogFilter.h"
#include "host/log/LogReceiver.h"
#include "host/log/LogSinkHooks.h"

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
    static std::atomic<bool> on{std::getenv("EXSHELL_LOG_QUIET") == nullptr};
    return on;
}

// The lowest priority shown, per tag; "*" for the tags without a pair of their own. Above
// kLogFatal nothing is shown.
struct Filter {
    std::mutex mutex;
    std::map<std::string, int> lowest;  // guarded by mutex
};

const char kPriorityLetters[] = "VDIWEFS";

// The pairs of `spec` into `out`; false with `error` at the first malformed one.
bool ParseFilter(const std::string& spec, std::map<std::string, int>* out, std::string* error) {
    std::istringstream words(spec);
    std::string word;
    while (words >> word) {
        const size_t colon = word.rfind(':');
        std::string tag = colon == std::string::npos ? word : word.substr(0, colon);
        std::string level = colon == std::string::npos ? "V" : word.substr(colon + 1);
        const char* at = level.size() == 1 ? std::strchr(kPriorityLetters,
                                                         std::toupper(static_cast<unsigned char>(level[0])))
                                           : nullptr;
        if (tag.empty() || !at || *at == '\0') {
            *error = "bad log filter '" + word + "' (TAG:P or *:P, P one of V D I W E F S)";
            return false;
        }
        (*out)[tag] = kLogVerbose + static_cast<int>(at - kPriorityLetters);
    }
    return true;
}

Filter& TheFilter() {
    static Filter* filter = [] {
        auto* f = new Filter;
        if (const char* env = std::getenv("EXSHELL_LOG"); env && *env) {
            std::string error;
            if (!ParseFilter(env, &f->lowest, &error)) {
                f->lowest.clear();
                std::fprintf(stderr, "EXSHELL_LOG: %s; showing every line\n", error.c_str());
            }
        }
        return f;
    }();
    return *filter;
}

bool Shown(int priority, const char* tag) {
    Filter& f = TheFilter();
    std::lock_guard<std::mutex> lock(f.mutex);
    if (f.lowest.empty())
        return true;
    auto it = f.lowest.find(tag);
    if (it == f.lowest.end())
        it = f.lowest.find("*");
    return it == f.lowest.end() || priority >= it->second;
}

char PriorityLetter(int priority) {
    // The table's last letter, 'S', names a filter level that no line has.
    return priority >= kLogVerbose && priority <= kLogFatal ? kPriorityLetters[priority - kLogVerbose] : '?';
}

void Dispatch(int priority, const char* tag, const char* text) {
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
    if (Echo().load() && Shown(priority, tag))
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
    if (Echo().load() && Shown(kLogInfo, "engine"))
        std::fprintf(stderr, "[engine] %s\n", text.c_str());
    Dispatch(kLogInfo, "engine", text.c_str());
}

bool AddLogFilter(const std::string& spec, std::string* error) {
    std::map<std::string, int> pairs;
    if (!ParseFilter(spec, &pairs, error))
        return false;
    Filter& f = TheFilter();
    std::lock_guard<std::mutex> lock(f.mutex);
    for (auto& p : pairs)
        f.lowest[p.first] = p.second;
    return true;
}

std::string LogFilterText() {
    Filter& f = TheFilter();
    std::lock_guard<std::mutex> lock(f.mutex);
    std::string text;
    for (const auto& p : f.lowest) {
        if (!text.empty())
            text += ' ';
        text += p.first + ':' + kPriorityLetters[p.second - kLogVerbose];
    }
    return text;
}

namespace hooks {

void SetLogEcho(bool on) {
    Echo().store(on);
}

void AttachLogReceiver(LogReceiver* receiver) {
    std::lock_guard<std::mutex> lock(ReceiversMutex());
    Receivers().push_back(receiver);
}

void DetachLogReceiver(LogReceiver* receiver) {
    std::lock_guard<std::mutex> lock(ReceiversMutex());
    auto& v = Receivers();
    v.erase(std::remove(v.begin(), v.end(), receiver), v.end());
}

}  // namespace hooks

}  // namespace host
