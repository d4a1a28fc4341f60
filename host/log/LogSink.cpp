#include "platform/log/LogSink.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "host/log/LogEcho.h"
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
// How many receivers are attached, read without the lock.
std::atomic<int> g_receiverCount{0};
std::atomic<bool>& Echo() {
    static std::atomic<bool> on{std::getenv("EXSHELL_LOG_QUIET") == nullptr};
    return on;
}

// The lowest priority shown, per tag; "*" for the tags without a pair of their own. Above
// kLogFatal nothing is shown.
struct Filter {
    std::mutex mutex;
    std::map<std::string, int> lowest;  // guarded by mutex
    std::atomic<bool> any{false};       // lowest holds a pair (pairs are only ever added)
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
        f->any.store(!f->lowest.empty());
        return f;
    }();
    return *filter;
}

bool Shown(int priority, const char* tag) {
    Filter& f = TheFilter();
    if (!f.any.load())
        return true;
    std::lock_guard<std::mutex> lock(f.mutex);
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
    if (g_receiverCount.load() == 0)
        return;
    std::lock_guard<std::mutex> lock(ReceiversMutex());
    for (LogReceiver* r : Receivers())
        r->receive(priority, tag, text);
}

// Writes all of [data, data + size) to standard error, as far as it takes it. Async-signal-safe.
void WriteOut(const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(STDERR_FILENO, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // nowhere to write: the line is dropped, as an unbuffered echo drops it
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Copies one part of a line. Most are a few bytes (the priority, the tag, ": "): those go in two
// overlapping moves of fixed size rather than a call each.
inline void CopyPart(char* to, const char* from, size_t size) {
    if (size > 16) {
        std::memcpy(to, from, size);
    } else if (size >= 8) {
        uint64_t head = 0, tail = 0;
        std::memcpy(&head, from, 8);
        std::memcpy(&tail, from + size - 8, 8);
        std::memcpy(to, &head, 8);
        std::memcpy(to + size - 8, &tail, 8);
    } else if (size >= 4) {
        uint32_t head = 0, tail = 0;
        std::memcpy(&head, from, 4);
        std::memcpy(&tail, from + size - 4, 4);
        std::memcpy(to, &head, 4);
        std::memcpy(to + size - 4, &tail, 4);
    } else if (size > 0) {
        to[0] = from[0];
        to[size / 2] = from[size / 2];
        to[size - 1] = from[size - 1];
    }
}

// Monotonic nanoseconds in the kernel's tick (a few ms): a read costs a fraction of the precise
// clock's, which every gathered line asks.
long long CoarseNow() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// The standard-error echo. Outside a frame each line goes out at once, in one write; inside one,
// lines gather and go out at the frame's end, before a line of priority W or above, when the
// buffer is full, at exit and on a fatal signal. So a reader sees every line in order, and a
// frame that logs a hundred lines costs one system call. A frame that goes on longer than
// kGatherForNs (a start's install, a load) writes its lines at once from then on, so that a reader
// follows long work as it happens.
struct EchoBuffer {
    static constexpr size_t kSize = 64 * 1024;
    static constexpr long long kGatherForNs = 2000000;
    std::mutex mutex;
    bool gathering = false;  // a frame is open; guarded by mutex
    long long openedAt = 0;  // when it opened (CoarseNow); guarded by mutex
    // [out, used) is waiting. Both are atomics, stored after the bytes, so a signal handler that
    // interrupts a writer finds only whole lines there.
    std::atomic<size_t> out{0};
    std::atomic<size_t> used{0};
    char bytes[kSize];

    // With mutex held.
    void flush() {
        const size_t end = used.load(std::memory_order_acquire);
        for (size_t at = out.load(std::memory_order_relaxed); at < end;) {
            const ssize_t n = ::write(STDERR_FILENO, bytes + at, end - at);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            at += static_cast<size_t>(n);
            out.store(at, std::memory_order_release);
        }
        out.store(0, std::memory_order_relaxed);
        used.store(0, std::memory_order_release);
    }

    // Async-signal-safe: what is waiting, without the lock (the interrupted thread may hold it).
    void flushFromSignal() {
        const size_t end = used.load(std::memory_order_acquire);
        const size_t at = out.load(std::memory_order_acquire);
        if (at < end)
            WriteOut(bytes + at, end - at);
        out.store(end, std::memory_order_release);
    }

    // One line made of `count` parts.
    void write(const iovec* parts, int count, bool urgent) {
        size_t size = 0;
        for (int i = 0; i < count; ++i)
            size += parts[i].iov_len;
        std::lock_guard<std::mutex> lock(mutex);
        if (size > kSize - used.load(std::memory_order_relaxed))
            flush();
        if (size > kSize) {
            for (int i = 0; i < count; ++i)
                WriteOut(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
            return;
        }
        size_t at = used.load(std::memory_order_relaxed);
        for (int i = 0; i < count; ++i) {
            CopyPart(bytes + at, static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
            at += parts[i].iov_len;
        }
        used.store(at, std::memory_order_release);
        if (!gathering || urgent || CoarseNow() - openedAt > kGatherForNs)
            flush();
    }
};

std::atomic<EchoBuffer*> g_echo{nullptr};  // set once by TheEcho

// The signals whose default action ends the process. For the faults the handler that was there
// (a sanitizer's, say) runs after ours; the others get ours only while they have no handler.
const int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
const int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
constexpr int kMaxSignal = 65;
struct sigaction g_previous[kMaxSignal];

void OnFatalSignal(int sig, siginfo_t* info, void*) {
    if (EchoBuffer* echo = g_echo.load())
        echo->flushFromSignal();
    sigaction(sig, &g_previous[sig], nullptr);
    // A fault the kernel raised repeats when the handler returns, now with the previous
    // disposition; a signal that was sent is sent again and arrives once this handler returns.
    const bool fault = sig != SIGABRT && sig != SIGTRAP && info && info->si_code > 0;
    if (!fault)
        raise(sig);
}

// Installed when the library loads: before main, so before any handler of the program's own or
// a JVM's (which chain to the one they find), and after a sanitizer's (which ours hands on to).
void CatchFatalSignals() {
    struct sigaction sa {};
    sa.sa_sigaction = &OnFatalSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int sig : kFaultSignals)
        sigaction(sig, &sa, &g_previous[sig]);
    for (int sig : kEndSignals) {
        struct sigaction now {};
        if (sigaction(sig, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_DFL)
            sigaction(sig, &sa, &g_previous[sig]);
    }
}

// Lines written after this (by later exit handlers) go out at once.
void FlushAtExit() {
    CloseLogFrame();
}

[[maybe_unused]] const bool g_signalsCaught = (CatchFatalSignals(), true);

EchoBuffer& TheEcho() {
    static EchoBuffer* echo = [] {
        auto* made = new EchoBuffer;
        g_echo.store(made);
        std::atexit(&FlushAtExit);
        std::at_quick_exit(&FlushAtExit);
        return made;
    }();
    return *echo;
}

iovec Part(const char* text, size_t size) {
    return iovec{const_cast<char*>(text), size};
}

// The most pieces a line goes to the echo buffer in without being joined first.
constexpr size_t kMaxPieces = 8;

// "P/TAG: text" on the echo, the text given as pieces.
void EchoLine(int priority, const char* tag, const LogPiece* pieces, size_t count) {
    if (!Echo().load() || !Shown(priority, tag))
        return;
    const char head[2] = {PriorityLetter(priority), '/'};
    // Filled part by part: an initializer would clear the whole array first.
    iovec parts[kMaxPieces + 4];
    parts[0] = Part(head, 2);
    parts[1] = Part(tag, std::strlen(tag));
    parts[2] = Part(": ", 2);
    size_t used = 3;
    for (size_t i = 0; i < count; ++i)
        parts[used++] = Part(pieces[i].data, pieces[i].size);
    parts[used++] = Part("\n", 1);
    TheEcho().write(parts, static_cast<int>(used), priority >= kLogWarn);
}

}  // namespace

void LogWrite(int priority, const char* tag, const char* text) {
    if (!tag)
        tag = "";
    if (!text)
        text = "";
    const LogPiece piece{text, std::strlen(text)};
    EchoLine(priority, tag, &piece, 1);
    Dispatch(priority, tag, text);
}

void LogWritePieces(int priority, const char* tag, const LogPiece* pieces, size_t count) {
    if (!tag)
        tag = "";
    std::string joined;
    // Receivers take the text whole; so does the echo when the line has more pieces than it takes.
    const bool received = g_receiverCount.load() > 0;
    if (received || count > kMaxPieces) {
        for (size_t i = 0; i < count; ++i)
            joined.append(pieces[i].data, pieces[i].size);
    }
    if (count > kMaxPieces) {
        LogWrite(priority, tag, joined.c_str());
        return;
    }
    EchoLine(priority, tag, pieces, count);
    if (received)
        Dispatch(priority, tag, joined.c_str());
}

bool LogWanted(int priority, const char* tag) {
    return g_receiverCount.load() > 0 || (Echo().load() && Shown(priority, tag ? tag : ""));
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
    if (Echo().load() && Shown(kLogInfo, "engine")) {
        const iovec parts[] = {Part("[engine] ", 9), Part(text.data(), text.size()), Part("\n", 1)};
        TheEcho().write(parts, 3, false);
    }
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
    f.any.store(!f.lowest.empty());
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

void OpenLogFrame() {
    EchoBuffer& echo = TheEcho();
    std::lock_guard<std::mutex> lock(echo.mutex);
    echo.gathering = true;
    echo.openedAt = CoarseNow();
}

void CloseLogFrame() {
    EchoBuffer& echo = TheEcho();
    std::lock_guard<std::mutex> lock(echo.mutex);
    echo.gathering = false;
    echo.flush();
}

void FlushLogEcho() {
    EchoBuffer& echo = TheEcho();
    std::lock_guard<std::mutex> lock(echo.mutex);
    echo.flush();
}

namespace hooks {

void SetLogEcho(bool on) {
    Echo().store(on);
}

void AttachLogReceiver(LogReceiver* receiver) {
    std::lock_guard<std::mutex> lock(ReceiversMutex());
    Receivers().push_back(receiver);
    g_receiverCount.store(static_cast<int>(Receivers().size()));
}

void DetachLogReceiver(LogReceiver* receiver) {
    std::lock_guard<std::mutex> lock(ReceiversMutex());
    auto& v = Receivers();
    v.erase(std::remove(v.begin(), v.end(), receiver), v.end());
    g_receiverCount.store(static_cast<int>(v.size()));
}

}  // namespace hooks

}  // namespace host
