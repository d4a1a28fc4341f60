// Native side of the host's exshell.host.HostApp: the app asked to leave.
#include "platform/jni/HostAppGlue.h"

#include "platform/core/FrameLoop.h"

namespace host {

namespace {

void NativeQuit(JNIEnv*, jclass) {
    FrameLoop::Get().quit();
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
    };
    bool ok = env->RegisterNatives(app, methods, 1) == JNI_OK;
    if (env->ExceptionCheck())
        env->ExceptionClear();
    env->DeleteLocalRef(app);
    return ok;
}

}  // namespace host
