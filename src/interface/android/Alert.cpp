#include "interface/android/Alert.h"

#include <unistd.h>

#include <deque>
#include <mutex>

#include "interface/android/JniCall.h"
#include "kiv/Exception.h"
#include "kiv/Log.h"
#include "platform/core/ThreadSafety.h"

namespace Kiv {

namespace {

const char* const kCheck = "void Kiv::CheckAlert()";

struct AlertState {
    // Re-entrant: Show runs CheckAlert under it, and Java may report a dismissal from inside the
    // show call on the same thread.
    host::RecursiveMutex mutex;
    std::deque<Alert::Info> queue GUARDED_BY(mutex);  // the front is the one showing
    bool showing GUARDED_BY(mutex) = false;
};

AlertState& State() {
    static AlertState* state = new AlertState;  // lives until exit, also for late Java reports
    return *state;
}

int ThreadId() {
    return static_cast<int>(gettid());
}

// Looks ShowAlert up for n buttons and calls it with the title, the message and n button texts.
// The strings are made before the call: a dismissal reported from inside it removes `info`.
void ShowWithButtons(Alert::Info& info, int n, const char* name) {
    Log::Verbose(KIV_TAG, "%d %s", ThreadId(), name);
    jni_call::StaticMethod method;
    if (!method.find("voplib/KivAlert", methodName, methodCode[n]))
        throw Exception("jni/cpp/interface/android/Alert", __LINE__, "Nil", 0);
    JNIEnv* env = method.env();
    jni_call::LocalRef<jstring> texts[6];
    texts[0] = jni_call::NewString(env, info.title);
    texts[1] = jni_call::NewString(env, info.message);
    for (int i = 0; i < n; ++i)
        texts[2 + i] = jni_call::NewString(env, info.buttons[i].first);
    jobject args[6] = {};
    for (int i = 0; i < 2 + n; ++i)
        args[i] = texts[i].get();
    {
        // Re-entered: CheckAlert holds it already when it shows the front of the queue.
        host::RecursiveMutexLock lock(State().mutex);
        State().showing = true;
    }
    // When the dialog fails on the Java side, the flag stays set as for a shown alert.
    method.callVoid(args, 2 + static_cast<size_t>(n));
}

}  // namespace

void QueueAlert(const Alert::Info& info) {
    {
        host::RecursiveMutexLock lock(State().mutex);
        State().queue.push_back(info);
    }
    CheckAlert();
}

void CheckAlert() {
    AlertState& s = State();
    Log::Verbose(KIV_TAG, "%s %d", kCheck, ThreadId());
    host::RecursiveMutexLock lock(s.mutex);
    if (s.queue.empty() || s.showing) {
        Log::Verbose(KIV_TAG, "%s Return Not shown:%d size:%d", kCheck,
                     (s.showing || !s.queue.empty()) ? 1 : 0, static_cast<int>(s.queue.size()));
        return;
    }
    Alert::Info& front = s.queue.front();
    Log::Verbose(KIV_TAG, "%s %s %s", front.title.c_str(), front.message.c_str(), kCheck);
    switch (front.buttons.size()) {
        case 0:
            ShowAlert0(front);
            break;
        case 1:
            ShowAlert1(front);
            break;
        case 2:
            ShowAlert2(front);
            break;
        case 3:
            ShowAlert3(front);
            break;
        default:
            ShowAlert4(front);
            break;
    }
    Log::Verbose(KIV_TAG, "%s Return shown:%d size:%d", kCheck, 1, static_cast<int>(s.queue.size()));
}

void ShowAlert0(Alert::Info& info) {
    ShowWithButtons(info, 0, "void Kiv::ShowAlert0(Alert::Info &)");
}
void ShowAlert1(Alert::Info& info) {
    ShowWithButtons(info, 1, "void Kiv::ShowAlert1(Alert::Info &)");
}
void ShowAlert2(Alert::Info& info) {
    ShowWithButtons(info, 2, "void Kiv::ShowAlert2(Alert::Info &)");
}
void ShowAlert3(Alert::Info& info) {
    ShowWithButtons(info, 3, "void Kiv::ShowAlert3(Alert::Info &)");
}
void ShowAlert4(Alert::Info& info) {
    ShowWithButtons(info, 4, "void Kiv::ShowAlert4(Alert::Info &)");
}

void Alert::Show(std::string title, std::string message) {
    Info info{std::move(title), std::move(message), {}};
    QueueAlert(info);
}

void Alert::Show(std::string title, std::string message, std::string text1, Callback callback1) {
    Info info{std::move(title), std::move(message), {}};
    info.buttons.emplace_back(std::move(text1), std::move(callback1));
    QueueAlert(info);
}

void Alert::Show(std::string title, std::string message, std::string text1, Callback callback1,
                 std::string text2, Callback callback2) {
    Info info{std::move(title), std::move(message), {}};
    info.buttons.emplace_back(std::move(text1), std::move(callback1));
    info.buttons.emplace_back(std::move(text2), std::move(callback2));
    QueueAlert(info);
}

void Alert::Show(std::string title, std::string message, std::string text1, Callback callback1,
                 std::string text2, Callback callback2, std::string text3, Callback callback3) {
    Info info{std::move(title), std::move(message), {}};
    info.buttons.emplace_back(std::move(text1), std::move(callback1));
    info.buttons.emplace_back(std::move(text2), std::move(callback2));
    info.buttons.emplace_back(std::move(text3), std::move(callback3));
    QueueAlert(info);
}

void Alert::Show(std::string title, std::string message, std::string text1, Callback callback1,
                 std::string text2, Callback callback2, std::string text3, Callback callback3,
                 std::string text4, Callback callback4) {
    Info info{std::move(title), std::move(message), {}};
    info.buttons.emplace_back(std::move(text1), std::move(callback1));
    info.buttons.emplace_back(std::move(text2), std::move(callback2));
    info.buttons.emplace_back(std::move(text3), std::move(callback3));
    info.buttons.emplace_back(std::move(text4), std::move(callback4));
    QueueAlert(info);
}

size_t AlertQueueSize() {
    host::RecursiveMutexLock lock(State().mutex);
    return State().queue.size();
}

bool AlertShowing() {
    host::RecursiveMutexLock lock(State().mutex);
    return State().showing;
}

}  // namespace Kiv

// A C++ exception must not cross into the JVM: one escaping here (a missing ShowAlert while the next
// alert is shown) ends the process, as it does anywhere outside a script call.
// NOLINTNEXTLINE(bugprone-exception-escape): see above; ending the process is the intent.
extern "C" JNIEXPORT void JNICALL Java_voplib_KivAlert_OnAlertCallBack(JNIEnv*, jclass, jint index) noexcept {
    using namespace Kiv;
    AlertState& s = State();
    Log::Verbose(KIV_TAG, " index:%d", static_cast<int>(index));
    Log::Verbose(KIV_TAG, "%s %d", "Java_voplib_KivAlert_OnAlertCallBack", ThreadId());
    Alert::Callback callback;
    bool hadFront = false;
    {
        host::RecursiveMutexLock lock(s.mutex);
        if (s.queue.empty()) {
            Log::Error(KIV_TAG, "Alert Call Back Error: No Callback Infos");
        } else {
            hadFront = true;
            const auto& buttons = s.queue.front().buttons;
            if (index >= 0 && static_cast<size_t>(index) < buttons.size())
                callback = buttons[static_cast<size_t>(index)].second;
        }
    }
    if (callback)
        callback();
    {
        host::RecursiveMutexLock lock(s.mutex);
        if (hadFront && !s.queue.empty())
            s.queue.pop_front();
        s.showing = false;
    }
    CheckAlert();
}
