// The library entry: run once by the core library's load hook (JNI_OnLoad), on the Java thread that
// loaded the library, after the JavaVM and the app's class loader are kept.
#pragma once

#include <jni.h>

extern "C" void ExShellAppInit(JNIEnv* env);
