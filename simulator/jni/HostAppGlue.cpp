// Native side of the host's exshell.host.HostApp: the app asked to leave, and the stand-ins'
// reports in game time.
#include "simulator/jni/HostAppGlue.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>

#include "platform/core/Clock.h"
#include "platform/core/FrameLoop.h"
#include "platform/core/ThreadSafety.h"

namespace host {

struct JavaReports::State {
    Mutex mutex;
    std::condition_variable changed;
    bool gameTime GUARDED_BY(mutex) = false;
    long long nextToken GUARDED_BY(mutex) = 0;
    std::map<long long, double> pending GUARDED_BY(mutex);  // token -> engine time it is due
    // The engine time the frame loop has let reports run up to; -1 before the first frame.
    double released GUARDED_BY(mutex) = -1;

    bool anyDue() REQUIRES(mutex) {
        for (const auto& p : pending) {
            if (p.second <= released)
                return true;
        }
        return false;
    }
};

JavaReports& JavaReports::Get() {
    // Java threads may still wait in await() while the process exits, so it is never destroyed.
    static JavaReports* instance = new JavaReports;
    return *instance;
}

JavaReports::JavaReports() : state_(new State) {}

void JavaReports::useGameTime(bool on) {
    MutexLock lock(state_->mutex);
    state_->gameTime = on;
}

bool JavaReports::runDue(double now, const std::function<bool()>& giveUp) {
    UniqueLock lock(state_->mutex);
    state_->released = now;
    state_->changed.notify_all();
    while (state_->anyDue()) {
        if (giveUp())
            return false;
        state_->changed.wait_for(lock.native(), std::chrono::milliseconds(1));
    }
    return true;
}

long long JavaReports::begin(double delaySeconds, long long after) {
    const double now = Clock::Get().now();
    MutexLock lock(state_->mutex);
    if (!state_->gameTime)
        return -1;
    double due = now + std::max(0.0, delaySeconds);
    // A report queued behind a later one on the same Java thread cannot run before it.
    if (auto it = state_->pending.find(after); it != state_->pending.end())
        due = std::max(due, it->second);
    const long long token = state_->nextToken++;
    state_->pending[token] = due;
    return token;
}

void JavaReports::await(long long token) {
    UniqueLock lock(state_->mutex);
    for (;;) {
        auto it = state_->pending.find(token);
        if (it == state_->pending.end() || it->second <= state_->released)
            return;
        state_->changed.wait(lock.native());
    }
}

void JavaReports::end(long long token) {
    MutexLock lock(state_->mutex);
    state_->pending.erase(token);
    state_->changed.notify_all();
}

namespace {

void NativeQuit(JNIEnv*, jclass) {
    FrameLoop::Get().quit();
}

jlong NativeReportBegin(JNIEnv*, jclass, jlong delayMillis, jlong after) {
    return jlong(JavaReports::Get().begin(double(delayMillis) / 1000, after));
}

void NativeReportAwait(JNIEnv*, jclass, jlong token) {
    JavaReports::Get().await(token);
}

void NativeReportEnd(JNIEnv*, jclass, jlong token) {
    JavaReports::Get().end(token);
}

}  // namespace

bool RegisterHostAppNatives(JNIEnv* env) {
    jclass app = env->FindClass("exshell/host/HostApp");
    if (!app) {
        env->ExceptionClear();
        return false;
    }
    const JNINativeMethod methods[] = {
        {const_cast<char*>("nativeQuit"), const_cast<char*>("()V"), reinterpret_cast<void*>(&NativeQuit)},
        {const_cast<char*>("nativeReportBegin"), const_cast<char*>("(JJ)J"),
         reinterpret_cast<void*>(&NativeReportBegin)},
        {const_cast<char*>("nativeReportAwait"), const_cast<char*>("(J)V"),
         reinterpret_cast<void*>(&NativeReportAwait)},
        {const_cast<char*>("nativeReportEnd"), const_cast<char*>("(J)V"),
         reinterpret_cast<void*>(&NativeReportEnd)},
    };
    bool ok = env->RegisterNatives(app, methods, sizeof methods / sizeof methods[0]) == JNI_OK;
    if (env->ExceptionCheck())
        env->ExceptionClear();
    env->DeleteLocalRef(app);
    return ok;
}

}  // namespace host
