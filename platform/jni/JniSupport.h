// JNI support: the JavaVM, the calling thread's JNIEnv, static method lookup and string
// conversion. Any thread.
#pragma once

#include <jni.h>

#include <string>

namespace host {
namespace jni {

// The calling thread's environment; a native thread is attached on first use (as a daemon thread
// named "exshell-native") and detached when it ends. Null when there is no VM.
JNIEnv* Env();

struct StaticMethod {
    JNIEnv* env = nullptr;
    jclass classId = nullptr;  // a local reference; Release() frees it
    jmethodID methodId = nullptr;
    void Release();
};

// Looks a static method up by class path ("voplib/VopBundle"), name and signature, through the
// app's class loader (also from native threads). False, with the Java exception cleared, when the
// class or method is missing.
bool FindStaticMethod(StaticMethod& out, const char* classPath, const char* name, const char* signature);

// UTF-8 byte strings to and from Java strings (real UTF-8, also outside the BMP). A null jstring
// gives "".
std::string ToUtf8(JNIEnv* env, jstring s);
jstring NewString(JNIEnv* env, const std::string& utf8);  // a local reference

}  // namespace jni
}  // namespace host
