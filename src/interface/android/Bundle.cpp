// Device services and the native side of voplib.MainStatic.
#include "interface/android/Bundle.h"

#include <ctime>
#include <mutex>

#include "interface/android/JniCall.h"
#include "kiv/Exception.h"
#include "kiv/Log.h"
#include "platform/core/ThreadSafety.h"

namespace {

// packageId and backAction pass between threads, so they are copied in and out under the mutex.
// The device id pair is used by GetDeviceID alone and relies on its main-thread rule instead.
struct DeviceState {
    host::Mutex mutex;
    std::string packageId GUARDED_BY(mutex);             // written by Java's thread
    std::function<bool()> backAction GUARDED_BY(mutex);  // run by Java's thread
    std::string deviceId;                                // main thread only
    bool deviceIdFetched = false;                        // main thread only
};

DeviceState& State() {
    static DeviceState* state = new DeviceState;  // lives until exit, also for late Java reports
    return *state;
}

}  // namespace

namespace Vop {

std::string GetDeviceID() {
    const char* const name = "std::string Vop::GetDeviceID()";
    DeviceState& s = State();
    Kiv::Log::Verbose(KIV_TAG, "%s", name);
    // The flag marks the fetch, not a non-empty text: "" is kept as an answer too, also when it
    // comes from a Java exception that callString cleared, and Java is not asked again.
    if (s.deviceIdFetched)
        return s.deviceId;
    jni_call::StaticMethod method;
    if (!method.find("voplib/VopBundle", "GetDeviceID", "()Ljava/lang/String;"))
        throw Kiv::Exception("jni/cpp/interface/android/Bundle", __LINE__, "Nil", 0);
    s.deviceId = method.callString();
    s.deviceIdFetched = true;
    Kiv::Log::Verbose(KIV_TAG, "%s %s", name, s.deviceId.c_str());
    return s.deviceId;
}

void CopyPasteBoard(const std::string& text) {
    jni_call::StaticMethod method;
    if (!method.find("voplib/VopBundle", "CopyPasteBoard", "(Ljava/lang/String;)V"))
        throw Kiv::Exception("jni/cpp/interface/android/Bundle", __LINE__, "Nil", 0);
    // A named guard keeps the Java string alive through the call and deletes the reference on
    // return.
    jni_call::LocalRef<jstring> jtext = jni_call::NewString(method.env(), text);
    method.callVoid({jtext.get()});
}

void ExitGame() {
    Kiv::Log::Verbose(KIV_TAG, "%s begin", "ExitGame");
    jni_call::StaticMethod method;
    if (!method.find("voplib/MainStatic", "ExitGame", "()V")) {
        Kiv::Log::Verbose(KIV_TAG, "%s error", "ExitGame");
        return;
    }
    Kiv::Log::Verbose(KIV_TAG, "%s exit call", "void Vop::ExitGame()");
    method.callVoid();
}

std::string GetPackageID() {
    // The returned copy is made before the lock is released, so a later init cannot change it
    // under the caller.
    host::MutexLock lock(State().mutex);
    return State().packageId;
}

void SetOnBackAction(std::function<bool()> action) {
    host::MutexLock lock(State().mutex);
    State().backAction = std::move(action);
}

Kiv::RandomNG<Kiv::_RandomLFSR, 4294967295u>& GetRandom() {
    // C++ runs this construction once even when threads race for it. The clock is read only then,
    // so later calls continue the same sequence.
    static Kiv::RandomNG<Kiv::_RandomLFSR, 4294967295u> generator(static_cast<uint32_t>(std::time(nullptr)));
    return generator;
}

}  // namespace Vop

extern "C" JNIEXPORT void JNICALL Java_voplib_MainStatic_init(JNIEnv* env, jclass,
                                                              jstring packageId) noexcept {
    if (!packageId)
        return;
    // Converted before the lock is taken, so no JNI call runs under it.
    std::string id = jni_call::ToUtf8(env, packageId);
    host::MutexLock lock(State().mutex);
    State().packageId = std::move(id);
}

// The action runs outside the lock so that it may replace itself.
extern "C" JNIEXPORT jboolean JNICALL Java_voplib_MainStatic_onBack(JNIEnv*, jclass) noexcept {
    std::function<bool()> action;
    {
        host::MutexLock lock(State().mutex);
        // The copy also keeps the running action alive if SetOnBackAction replaces the stored one
        // meanwhile.
        action = State().backAction;
    }
    // The test comes first because calling an empty std::function throws, and an exception leaving
    // this noexcept function ends the process.
    return (action && action()) ? JNI_TRUE : JNI_FALSE;
}
