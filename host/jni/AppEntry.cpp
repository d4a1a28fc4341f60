#include "platform/jni/AppEntry.h"

#include "host/jni/JniVm.h"
#include "platform/jni/JniSupport.h"

// Until the application defines the entry, the library still loads; its definition replaces this.
extern "C" __attribute__((weak)) void ExShellAppInit(JNIEnv*) {}

// The load hook that System.loadLibrary runs, on a device and on the host alike.
extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*) {
    host::jni::SetVM(vm);
    JNIEnv* env = host::jni::Env();
    if (!env)
        return JNI_ERR;
    // A class of the app: its loader finds the app's classes later, also from native threads,
    // where FindClass would only see the system's classes.
    host::jni::KeepClassLoader(env, "voplib/MainStatic");
    ExShellAppInit(env);
    return JNI_VERSION_1_6;
}
