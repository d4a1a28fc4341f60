#include "simulator/launcher/JvmLauncher.h"

#include <cstdio>
#include <mutex>

#include "simulator/jni/HostAppGlue.h"

namespace host {

namespace {

// Loads the core library from Java, as a device's activity does; its load hook keeps the VM.
bool LoadCoreThroughJava(JNIEnv* env) {
    jclass boot = env->FindClass("exshell/host/HostBootstrap");
    jmethodID start = boot ? env->GetStaticMethodID(boot, "start", "()V") : nullptr;
    if (start)
        env->CallStaticVoidMethod(boot, start);
    bool ok = start && !env->ExceptionCheck();
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
    }
    if (boot)
        env->DeleteLocalRef(boot);
    return ok;
}

JavaVM* Create(const JvmOptions& options) {
    std::vector<std::string> texts;
    texts.push_back("-Djava.class.path=" +
                    (options.classPath.empty() ? std::string(EXSHELL_JAVA_CLASSES) : options.classPath));
    // The app's Java side holds a few small objects; the default first heap (a 64th of the
    // machine's memory) only costs start-up time to set up.
    texts.push_back("-Xms8m");
    texts.push_back("-Djava.library.path=" +
                    (options.libraryDir.empty() ? std::string(EXSHELL_LIBRARY_DIR) : options.libraryDir));
    texts.insert(texts.end(), options.extraOptions.begin(), options.extraOptions.end());
    std::vector<JavaVMOption> vmOptions(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        vmOptions[i].optionString = const_cast<char*>(texts[i].c_str());
        vmOptions[i].extraInfo = nullptr;
    }
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_8;
    args.nOptions = jint(vmOptions.size());
    args.options = vmOptions.data();
    args.ignoreUnrecognized = JNI_FALSE;

    JavaVM* vm = nullptr;
    JNIEnv* env = nullptr;
    jint created = JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&env), &args);
    if (created != JNI_OK) {
        std::fprintf(stderr, "JVM could not be created (%d)\n", int(created));
        return nullptr;
    }
    if (!LoadCoreThroughJava(env)) {
        std::fprintf(stderr, "the core library could not be loaded through Java\n");
        return nullptr;
    }
    // The host's own app class is not part of the core library, which a device loads without it.
    RegisterHostAppNatives(env);
    return vm;
}

}  // namespace

JavaVM* StartJvm(const JvmOptions& options) {
    // A process can hold one JVM only, and never a second one after the first is destroyed.
    static std::once_flag once;
    static JavaVM* vm = nullptr;
    std::call_once(once, [&options] { vm = Create(options); });
    return vm;
}

}  // namespace host
