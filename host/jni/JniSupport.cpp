#include "platform/jni/JniSupport.h"

#include <atomic>
#include <mutex>

#include "host/jni/JniVm.h"
#include "platform/core/ThreadSafety.h"

namespace host {
namespace jni {

namespace {

std::atomic<JavaVM*> g_vm{nullptr};

// Global references and ids that stay valid for the life of the VM.
struct Cache {
    Mutex mutex;
    jobject classLoader GUARDED_BY(mutex) = nullptr;
    jmethodID loadClass = nullptr;

    std::once_flag stringsReady;
    jclass stringClass = nullptr;
    jobject utf8 = nullptr;  // java.nio.charset.StandardCharsets.UTF_8
    jmethodID stringFromBytes = nullptr;
    jmethodID stringGetBytes = nullptr;
};

Cache& TheCache() {
    static Cache* cache = new Cache;  // never destroyed: Java threads may still use it at exit
    return *cache;
}

// Detaches a thread that Env() attached when the thread ends.
struct Attachment {
    JavaVM* vm = nullptr;
    ~Attachment() {
        if (vm)
            vm->DetachCurrentThread();
    }
};
thread_local Attachment t_attachment;

bool Failed(JNIEnv* env) {
    if (!env->ExceptionCheck())
        return false;
    env->ExceptionClear();
    return true;
}

// The string conversion's ids, looked up once.
bool StringsReady(JNIEnv* env) {
    Cache& c = TheCache();
    std::call_once(c.stringsReady, [env, &c] {
        jclass str = env->FindClass("java/lang/String");
        jclass charsets = env->FindClass("java/nio/charset/StandardCharsets");
        if (Failed(env) || !str || !charsets)
            return;
        jfieldID field = env->GetStaticFieldID(charsets, "UTF_8", "Ljava/nio/charset/Charset;");
        jobject utf8 = field ? env->GetStaticObjectField(charsets, field) : nullptr;
        jmethodID fromBytes = env->GetMethodID(str, "<init>", "([BLjava/nio/charset/Charset;)V");
        jmethodID getBytes = env->GetMethodID(str, "getBytes", "(Ljava/nio/charset/Charset;)[B");
        if (!Failed(env) && utf8 && fromBytes && getBytes) {
            c.stringClass = static_cast<jclass>(env->NewGlobalRef(str));
            c.utf8 = env->NewGlobalRef(utf8);
            c.stringFromBytes = fromBytes;
            c.stringGetBytes = getBytes;
        }
        if (utf8)
            env->DeleteLocalRef(utf8);
        env->DeleteLocalRef(charsets);
        env->DeleteLocalRef(str);
    });
    return c.utf8 != nullptr;
}

// A local reference to the class, or null with the exception cleared.
jclass LoadClass(JNIEnv* env, const char* classPath) {
    Cache& c = TheCache();
    jobject loader;
    jmethodID loadClass;
    {
        MutexLock lock(c.mutex);
        loader = c.classLoader;
        loadClass = c.loadClass;
    }
    if (!loader) {
        jclass cls = env->FindClass(classPath);
        return Failed(env) ? nullptr : cls;
    }
    std::string dotted = classPath;
    for (char& ch : dotted) {
        if (ch == '/')
            ch = '.';
    }
    jstring name = env->NewStringUTF(dotted.c_str());
    if (Failed(env) || !name)
        return nullptr;
    jobject cls = env->CallObjectMethod(loader, loadClass, name);
    env->DeleteLocalRef(name);
    if (Failed(env))
        return nullptr;
    return static_cast<jclass>(cls);
}

}  // namespace

void SetVM(JavaVM* vm) {
    g_vm = vm;
}

JavaVM* VM() {
    return g_vm.load();
}

JNIEnv* Env() {
    JavaVM* vm = g_vm.load();
    if (!vm)
        return nullptr;
    JNIEnv* env = nullptr;
    jint got = vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6);
    if (got == JNI_OK)
        return env;
    if (got != JNI_EDETACHED)
        return nullptr;
    JavaVMAttachArgs args{JNI_VERSION_1_6, const_cast<char*>("exshell-native"), nullptr};
    // A daemon thread: the VM never waits for native threads that are still attached.
    if (vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), &args) != JNI_OK)
        return nullptr;
    t_attachment.vm = vm;
    return env;
}

bool KeepClassLoader(JNIEnv* env, const char* knownClassPath) {
    jclass known = env->FindClass(knownClassPath);
    if (Failed(env) || !known)
        return false;
    jclass classClass = env->FindClass("java/lang/Class");
    jclass loaderClass = env->FindClass("java/lang/ClassLoader");
    bool kept = false;
    if (!Failed(env) && classClass && loaderClass) {
        jmethodID getLoader = env->GetMethodID(classClass, "getClassLoader", "()Ljava/lang/ClassLoader;");
        jmethodID loadClass =
            env->GetMethodID(loaderClass, "loadClass", "(Ljava/lang/String;)Ljava/lang/Class;");
        jobject loader =
            (!Failed(env) && getLoader && loadClass) ? env->CallObjectMethod(known, getLoader) : nullptr;
        if (!Failed(env) && loader) {
            Cache& c = TheCache();
            MutexLock lock(c.mutex);
            if (c.classLoader)
                env->DeleteGlobalRef(c.classLoader);
            c.classLoader = env->NewGlobalRef(loader);
            c.loadClass = loadClass;
            kept = c.classLoader != nullptr;
        }
        if (loader)
            env->DeleteLocalRef(loader);
    }
    if (loaderClass)
        env->DeleteLocalRef(loaderClass);
    if (classClass)
        env->DeleteLocalRef(classClass);
    env->DeleteLocalRef(known);
    return kept;
}

void StaticMethod::Release() {
    if (env && classId)
        env->DeleteLocalRef(classId);
    classId = nullptr;
    methodId = nullptr;
}

bool FindStaticMethod(StaticMethod& out, const char* classPath, const char* name, const char* signature) {
    out = StaticMethod{};
    JNIEnv* env = Env();
    if (!env || !classPath || !name || !signature)
        return false;
    jclass cls = LoadClass(env, classPath);
    if (!cls)
        return false;
    jmethodID method = env->GetStaticMethodID(cls, name, signature);
    if (Failed(env) || !method) {
        env->DeleteLocalRef(cls);
        return false;
    }
    out.env = env;
    out.classId = cls;
    out.methodId = method;
    return true;
}

std::string ToUtf8(JNIEnv* env, jstring s) {
    if (!env || !s || !StringsReady(env))
        return "";
    Cache& c = TheCache();
    // Through String.getBytes(UTF_8): GetStringUTFChars would give modified UTF-8, which writes
    // characters outside the BMP as two 3-byte surrogates.
    auto bytes = static_cast<jbyteArray>(env->CallObjectMethod(s, c.stringGetBytes, c.utf8));
    if (Failed(env) || !bytes)
        return "";
    std::string out(size_t(env->GetArrayLength(bytes)), '\0');
    if (!out.empty())
        env->GetByteArrayRegion(bytes, 0, jsize(out.size()), reinterpret_cast<jbyte*>(&out[0]));
    env->DeleteLocalRef(bytes);
    return out;
}

jstring NewString(JNIEnv* env, const std::string& utf8) {
    if (!env || !StringsReady(env))
        return nullptr;
    Cache& c = TheCache();
    jbyteArray bytes = env->NewByteArray(jsize(utf8.size()));
    if (Failed(env) || !bytes)
        return nullptr;
    env->SetByteArrayRegion(bytes, 0, jsize(utf8.size()), reinterpret_cast<const jbyte*>(utf8.data()));
    auto s = static_cast<jstring>(env->NewObject(c.stringClass, c.stringFromBytes, bytes, c.utf8));
    env->DeleteLocalRef(bytes);
    if (Failed(env))
        return nullptr;
    return s;
}

}  // namespace jni
}  // namespace host
