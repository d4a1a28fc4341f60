// Calling static Java methods from tests: a missing method or a Java exception is a test failure.
// The thread must have a JVM (jni::Env()).
#pragma once

#include <gtest/gtest.h>
#include <jni.h>

#include "platform/jni/JniSupport.h"

namespace jnicall {

// A Java exception from a call is a test failure; it is described and cleared.
inline bool Thrown(JNIEnv* env) {
    if (!env->ExceptionCheck())
        return false;
    env->ExceptionDescribe();
    env->ExceptionClear();
    return true;
}

// Calls a static method that returns nothing, with arguments already converted.
template <class... Args>
void CallVoid(const char* cls, const char* name, const char* sig, Args... args) {
    host::jni::StaticMethod m;
    ASSERT_TRUE(host::jni::FindStaticMethod(m, cls, name, sig)) << cls << "." << name;
    m.env->CallStaticVoidMethod(m.classId, m.methodId, args...);
    EXPECT_FALSE(Thrown(m.env));
    m.Release();
}

template <class... Args>
int CallInt(const char* cls, const char* name, const char* sig, Args... args) {
    host::jni::StaticMethod m;
    EXPECT_TRUE(host::jni::FindStaticMethod(m, cls, name, sig)) << cls << "." << name;
    if (!m.methodId)
        return -1;
    jint v = m.env->CallStaticIntMethod(m.classId, m.methodId, args...);
    EXPECT_FALSE(Thrown(m.env));
    m.Release();
    return v;
}

template <class... Args>
bool CallBool(const char* cls, const char* name, const char* sig, Args... args) {
    host::jni::StaticMethod m;
    EXPECT_TRUE(host::jni::FindStaticMethod(m, cls, name, sig)) << cls << "." << name;
    if (!m.methodId)
        return false;
    jboolean v = m.env->CallStaticBooleanMethod(m.classId, m.methodId, args...);
    EXPECT_FALSE(Thrown(m.env));
    m.Release();
    return v;
}

}  // namespace jnicall
