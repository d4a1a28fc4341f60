/*
 * Carries out a call to a static Java method: find() resolves it and stores the environment, class
 * and method id, and the call methods pack their object arguments into jvalues and invoke it. A
 * Java exception is cleared right after each call, before any further JNI use, so callers see an
 * empty result instead of a pending exception. String conversion and method lookup are left to
 * host::jni.
 */
#include "interface/android/JniCall.h"

#include <vector>

namespace jni_call {

namespace {

// Never empty, so the argument array handed to JNI is never null.
std::vector<jvalue> Values(const jobject* args, size_t count) {
    std::vector<jvalue> values(count == 0 ? 1 : count);
    for (size_t i = 0; i < count; ++i)
        values[i].l = args[i];
    return values;
}

}  // namespace

LocalRef<jstring> NewString(JNIEnv* env, const std::string& utf8) {
    return LocalRef<jstring>(env, host::jni::NewString(env, utf8));
}

std::string ToUtf8(JNIEnv* env, jstring s) {
    return host::jni::ToUtf8(env, s);
}

bool DescribeAndClear(JNIEnv* env) {
    if (!env->ExceptionCheck())
        return false;
    env->ExceptionDescribe();
    env->ExceptionClear();
    return true;
}

StaticMethod::~StaticMethod() {
    method_.Release();
}

bool StaticMethod::find(const char* classPath, const char* name, const char* signature) {
    // Lets go of an earlier result first, so one object can be used for several lookups in turn.
    method_.Release();
    return host::jni::FindStaticMethod(method_, classPath, name, signature);
}

void StaticMethod::callVoid(const jobject* args, size_t count) {
    JNIEnv* env = method_.env;
    std::vector<jvalue> values = Values(args, count);
    // The A form takes the arguments as an array, which suits a count known only at run time.
    env->CallStaticVoidMethodA(method_.classId, method_.methodId, values.data());
    DescribeAndClear(env);
}

std::string StaticMethod::callString(std::initializer_list<jobject> args) {
    JNIEnv* env = method_.env;
    std::vector<jvalue> values = Values(args.begin(), args.size());
    LocalRef<jstring> answer(env, static_cast<jstring>(env->CallStaticObjectMethodA(
                                      method_.classId, method_.methodId, values.data())));
    // The exception goes first: no other JNI call may be made while it is pending.
    DescribeAndClear(env);
    return ToUtf8(env, answer.get());
}

}  // namespace jni_call
