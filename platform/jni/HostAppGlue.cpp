// Native side of the host's exshell.host.HostApp: the app asked to leave.
#include <jni.h>

#include "platform/core/FrameLoop.h"

extern "C" JNIEXPORT void JNICALL Java_exshell_host_HostApp_nativeQuit(JNIEnv*, jclass) {
    host::FrameLoop::Get().quit();
}
