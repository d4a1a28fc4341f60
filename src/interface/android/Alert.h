// The JNI side of the alert queue: the queue, the showing flag and their one re-entrant lock, the
// Java calls that show an alert, and Java's report of a dismissal. The Kiv::Alert::Show overloads
// are defined here too, since each queues its request. Any thread.
#pragma once

#include <jni.h>

#include <cstddef>

#include "kiv/Alert.h"

namespace Kiv {

// Appends a copy of `info` to the queue, then runs CheckAlert.
void QueueAlert(const Alert::Info& info);
// Shows the front alert unless one is showing or the queue is empty. The lock is held from the
// emptiness test through the Java call, so Java may report the dismissal from inside the call.
// Throws Kiv::Exception when Java's ShowAlert is missing; the alert then stays queued, unmarked.
void CheckAlert();
// The Java call for an alert with 0 to 4 buttons (caller holds the lock).
void ShowAlert0(Alert::Info& info);
void ShowAlert1(Alert::Info& info);
void ShowAlert2(Alert::Info& info);
void ShowAlert3(Alert::Info& info);
void ShowAlert4(Alert::Info& info);

// The queue's length and the showing flag, for diagnostics and tests.
size_t AlertQueueSize();
bool AlertShowing();

}  // namespace Kiv

// Java reports that the shown alert was dismissed with the button at `index`; the button's
// callback runs on this thread with the lock released, then the next alert is shown.
// NOLINTNEXTLINE(bugprone-exception-escape): an escaping exception ends the process by design.
extern "C" JNIEXPORT void JNICALL Java_voplib_KivAlert_OnAlertCallBack(JNIEnv* env, jclass cls,
                                                                       jint index) noexcept;
