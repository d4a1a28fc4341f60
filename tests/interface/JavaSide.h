// Test access to the app's Java side and its host stand-ins in the running JVM. Main thread.
#pragma once

#include <gtest/gtest.h>
#include <jni.h>

#include <string>
#include <vector>

#include "platform/jni/JniSupport.h"
#include "support/JniCalls.h"

namespace javaside {

using jnicall::CallBool;
using jnicall::CallInt;
using jnicall::CallVoid;
using jnicall::Thrown;

// A static method returning String or String[]: the texts (null elements as "<null>").
template <class... Args>
std::vector<std::string> CallStrings(const char* cls, const char* name, const char* sig, Args... args) {
    host::jni::StaticMethod m;
    EXPECT_TRUE(host::jni::FindStaticMethod(m, cls, name, sig)) << cls << "." << name;
    std::vector<std::string> out;
    if (!m.methodId)
        return out;
    jobject o = m.env->CallStaticObjectMethod(m.classId, m.methodId, args...);
    EXPECT_FALSE(Thrown(m.env));
    JNIEnv* env = m.env;
    if (o) {
        jclass stringClass = env->FindClass("java/lang/String");
        if (env->IsInstanceOf(o, stringClass)) {
            out.push_back(host::jni::ToUtf8(env, static_cast<jstring>(o)));
        } else {
            auto array = static_cast<jobjectArray>(o);
            for (jsize i = 0; i < env->GetArrayLength(array); ++i) {
                auto s = static_cast<jstring>(env->GetObjectArrayElement(array, i));
                out.push_back(s ? host::jni::ToUtf8(env, s) : "<null>");
                if (s)
                    env->DeleteLocalRef(s);
            }
        }
        env->DeleteLocalRef(stringClass);
        env->DeleteLocalRef(o);
    }
    m.Release();
    return out;
}

// A Java string for the length of one call; null for a null jstring.
struct JString {
    explicit JString(const std::string& utf8) : env(host::jni::Env()), s(host::jni::NewString(env, utf8)) {}
    JString() : env(host::jni::Env()), s(nullptr) {}
    ~JString() {
        if (s)
            env->DeleteLocalRef(s);
    }
    JString(const JString&) = delete;
    JString& operator=(const JString&) = delete;
    JNIEnv* env;
    jstring s;
};

// The host's alert stand-in.
inline void AlertsManual() {
    CallVoid("exshell/host/HostAlerts", "reset", "()V");
    CallVoid("exshell/host/HostAlerts", "setManual", "()V");
}
inline int AlertsShown() {
    return CallInt("exshell/host/HostAlerts", "shownCount", "()I");
}
inline std::vector<std::string> AlertShown(int i) {
    return CallStrings("exshell/host/HostAlerts", "shown", "(I)[Ljava/lang/String;", jint(i));
}
// Reports the dismissal on the calling thread (false when no alert waits).
inline bool AnswerHere(int index) {
    return CallBool("exshell/host/HostAlerts", "answer", "(I)Z", jint(index));
}
// Reports the dismissal on the stand-in's own Java thread.
inline bool AnswerOnJavaThread(int index) {
    return CallBool("exshell/host/HostAlerts", "answerOnOwnThread", "(I)Z", jint(index));
}

// The host's SDK stand-in.
inline void SdkSilent() {
    CallVoid("exshell/host/HostSdk", "reset", "()V");
    CallVoid("exshell/host/HostSdk", "setSilent", "()V");
}
inline int SdkCalls() {
    return CallInt("exshell/host/HostSdk", "callCount", "()I");
}
inline std::vector<std::string> SdkCall(int i) {
    return CallStrings("exshell/host/HostSdk", "call", "(I)[Ljava/lang/String;", jint(i));
}
// Java reports a result through CCInterface.OnResult on the stand-in's SDK thread, after earlier
// results. A null name or data is passed as null.
inline void SdkReport(const char* name, const char* data) {
    JString n = name ? JString(name) : JString();
    JString d = data ? JString(data) : JString();
    CallVoid("exshell/host/HostSdk", "report", "(Ljava/lang/String;Ljava/lang/String;)V", n.s, d.s);
}

}  // namespace javaside
