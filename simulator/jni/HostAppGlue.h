// Native side of the host's own Java app class exshell.host.HostApp. Host extras only: the class
// exists only on the host, so its natives live outside the core library and are registered
// with RegisterNatives by the JVM launcher instead of being found by their exported names.
#pragma once

#include <jni.h>

#include <functional>

namespace host {

// Binds HostApp's natives, on the thread that owns `env`. False (with no exception pending) when
// the class is not on the class path, as with a class path that leaves the host's classes out.
bool RegisterHostAppNatives(JNIEnv* env);

// The Java stand-ins' reports (an SDK result, an alert's answer) in game time. Off by default:
// each report then sleeps its delay in real time on its Java thread. On (exshell run --fast), a
// report is registered when it is posted, due its delay after the engine time of that moment,
// and runs only once the frame loop has reached that time; the frame loop in turn waits for the
// reports that are due, so each answer lands in the same frame in every run.
// Any thread may call; the one instance lives for the whole process.
class JavaReports {
  public:
    static JavaReports& Get();

    // Main thread, before the JVM starts: whether reports posted from now on wait in game time.
    void useGameTime(bool on);

    // Main thread, between two frames: lets the reports due by engine time `now` run and waits
    // until each of them has ended. False when `giveUp` (asked every millisecond) said so first.
    bool runDue(double now, const std::function<bool()>& giveUp);

    // Called through HostApp's natives by the poster of a report: registers one due
    // `delaySeconds` from now, and not before the report `after` (still pending, or -1) of the
    // same Java thread. Returns its token, or -1 when reports use real time.
    long long begin(double delaySeconds, long long after);
    // The report's Java thread: blocks until the frame loop has reached the report's time.
    void await(long long token);
    // The report's Java thread, exactly once per token, when the report has run or failed.
    void end(long long token);

  private:
    JavaReports();
    struct State;
    State* state_;
};

}  // namespace host
