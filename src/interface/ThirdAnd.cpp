// The SDK channel and the native side of com.vop.data.CCInterface.
#include "interface/ThirdAnd.h"

#include <unistd.h>

#include "interface/android/JniCall.h"
#include "kiv/Alert.h"
#include "kiv/Exception.h"
#include "kiv/Log.h"
#include "platform/core/Scheduler.h"

ThirdSDK* ThirdSDK::Get() {
    // Lives until the process is gone: Java may still report a result on one of its own threads
    // while static objects are being destroyed at exit, and must never find the maps gone.
    static ThirdSDK* instance = new ThirdSDK;
    return instance;
}

ThirdSDK::~ThirdSDK() = default;

void ThirdSDK::call(std::string name, std::string text, Callback callback) {
    {
        host::MutexLock lock(mutex_);
        oneShot_[name] = std::move(callback);
    }
    jni_call::StaticMethod method;
    if (!method.find("com/vop/data/CCInterface", "Call", "(Ljava/lang/String;Ljava/lang/String;)V"))
        throw Kiv::Exception("jni/cpp/interface/ThirdAnd", __LINE__, "Nil", 0);
    Kiv::Log::Verbose(KIV_TAG, "%s %d", "call", static_cast<int>(gettid()));
    JNIEnv* env = method.env();
    jni_call::LocalRef<jstring> jname = jni_call::NewString(env, name);
    jni_call::LocalRef<jstring> jtext = jni_call::NewString(env, text);
    // When the SDK fails on the Java side, no result will come for this request.
    method.callVoid({jname.get(), jtext.get()});
}

void ThirdSDK::setKeptCallbacks(std::string name, Callback callback) {
    host::MutexLock lock(mutex_);
    if (callback)
        kept_[name] = std::move(callback);
    else
        kept_.erase(name);
}

ThirdSDK::Callback ThirdSDK::popCallbacks(const std::string& name) {
    host::MutexLock lock(mutex_);
    auto it = oneShot_.find(name);
    if (it == oneShot_.end())
        return {};
    Callback cb = std::move(it->second);
    oneShot_.erase(it);
    return cb;
}

ThirdSDK::Callback ThirdSDK::getKeptCallbacks(const std::string& name) {
    host::MutexLock lock(mutex_);
    auto it = kept_.find(name);
    return it == kept_.end() ? Callback{} : it->second;
}

// Any Java thread. The callback runs later on the main thread, results in their order of arrival.
// No C++ exception may cross into the JVM; one escaping here (Java's ShowAlert missing for an
// "error" result) ends the process.
extern "C" JNIEXPORT void JNICALL Java_com_vop_data_CCInterface_OnResult(JNIEnv* env, jclass, jstring name,
                                                                         jstring data) noexcept {
    std::string resultName = jni_call::ToUtf8(env, name);
    std::string resultData = jni_call::ToUtf8(env, data);
    if (resultName == "error") {
        Vop::ShowAlert("Error", resultData);
        return;
    }
    ThirdSDK* sdk = ThirdSDK::Get();
    ThirdSDK::Callback callback = sdk->popCallbacks(resultName);
    if (!callback)
        callback = sdk->getKeptCallbacks(resultName);
    if (!callback)
        return;
    host::Scheduler::Get().performOnMainThread(
        [callback = std::move(callback), resultData = std::move(resultData)] { callback(resultData); });
}
