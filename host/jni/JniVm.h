// The JavaVM and the app's class loader, kept by the library's load hook (JNI_OnLoad, in
// AppEntry.cpp) for platform/jni/JniSupport.h. Host only: a port's load hook keeps its own.
// Implemented in JniSupport.cpp. Any thread.
#pragma once

#include <jni.h>

namespace host::jni {

void SetVM(JavaVM* vm);
JavaVM* VM();
// Keeps (as a global reference) the class loader of `knownClassPath`, a class of the app, for
// FindStaticMethod. False, exception cleared, when the class is missing.
bool KeepClassLoader(JNIEnv* env, const char* knownClassPath);

}  // namespace host::jni
