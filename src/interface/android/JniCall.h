// The one way native code calls the app's Java side: a guard for local references, UTF-8 strings
// both ways, static methods looked up through the app's class loader, and the handling of a Java
// exception a call leaves pending. Any thread; what is made here belongs to the thread that made
// it, as that thread's JNIEnv does.
#pragma once

#include <jni.h>

#include <cstddef>
#include <initializer_list>
#include <string>

#include "platform/jni/JniSupport.h"

namespace jni_call {

// Owns one local reference (null allowed) and deletes it when it goes out of scope.
template <class T>
class LocalRef {
  public:
    LocalRef() = default;
    LocalRef(JNIEnv* env, T ref) : env_(env), ref_(ref) {}
    LocalRef(LocalRef&& other) noexcept : env_(other.env_), ref_(other.ref_) { other.ref_ = nullptr; }
    LocalRef& operator=(LocalRef&& other) noexcept {
        if (this != &other) {
            reset();
            env_ = other.env_;
            ref_ = other.ref_;
            other.ref_ = nullptr;
        }
        return *this;
    }
    LocalRef(const LocalRef&) = delete;
    LocalRef& operator=(const LocalRef&) = delete;
    ~LocalRef() { reset(); }

    T get() const { return ref_; }
    explicit operator bool() const { return ref_ != nullptr; }

  private:
    void reset() {
        if (ref_)
            env_->DeleteLocalRef(ref_);
        ref_ = nullptr;
    }

    JNIEnv* env_ = nullptr;
    T ref_ = nullptr;
};

// A Java string of the UTF-8 bytes (real UTF-8, also outside the BMP); holds null when it could
// not be made.
LocalRef<jstring> NewString(JNIEnv* env, const std::string& utf8);
// The UTF-8 bytes of a Java string; "" for null.
std::string ToUtf8(JNIEnv* env, jstring s);

// When a Java exception is pending: describes it on standard error, clears it and returns true.
bool DescribeAndClear(JNIEnv* env);

// A static method of the app's Java side, with object arguments (strings, for the app's
// methods). The calls are made only after a successful find(). A Java exception thrown by the
// method is described and cleared: the call then brings no result. Owns its class reference.
class StaticMethod {
  public:
    StaticMethod() = default;
    StaticMethod(const StaticMethod&) = delete;
    StaticMethod& operator=(const StaticMethod&) = delete;
    ~StaticMethod();

    // Looks the method up by class path ("voplib/VopBundle"), name and signature on the calling
    // thread. False, with the Java exception cleared, when the class or method is missing.
    bool find(const char* classPath, const char* name, const char* signature);
    // The calling thread's environment (null before a successful find()).
    JNIEnv* env() const { return method_.env; }

    void callVoid(std::initializer_list<jobject> args = {}) { callVoid(args.begin(), args.size()); }
    void callVoid(const jobject* args, size_t count);
    // The UTF-8 text of the String the method returns; "" when it returns null or throws.
    std::string callString(std::initializer_list<jobject> args = {});

  private:
    host::jni::StaticMethod method_;
};

}  // namespace jni_call
