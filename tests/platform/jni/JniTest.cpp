// JNI support and the app's Java side in a real JVM: lookups, strings, threads, and the host's
// stand-ins for alerts, the SDK, the device and leaving the app.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "host/jni/JniVm.h"
#include "platform/core/FrameLoop.h"
#include "platform/jni/JniSupport.h"
#include "simulator/core/FrameStepper.h"
#include "simulator/launcher/JvmLauncher.h"
#include "support/JniCalls.h"

namespace jni = host::jni;

namespace {

// What Java reported through the native entries the tests bind; any thread.
struct Reports {
    // Guards all the lists below; `changed` is notified after each new entry.
    std::mutex mutex;
    std::condition_variable changed;
    // Answered button indexes in order of arrival.
    std::vector<int> alertIndexes;
    // Name and data of each SDK result, in order of arrival.
    std::vector<std::pair<std::string, std::string>> results;
    // The calling thread of each report, whatever its kind. While a test causes only one kind,
    // entry i here belongs to entry i of that kind's list.
    std::vector<std::thread::id> threads;
    std::vector<int> ticks;

    // Waits (real time, generous cap) until `done` holds under the lock.
    template <class F>
    bool waitFor(F done) {
        // `done` runs with the mutex held, so it reads the lists directly and must not lock again.
        // It is tested before the first wait, so a report that came earlier is not missed. The
        // answer is false if 20 seconds pass without it holding.
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return done(); });
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        alertIndexes.clear();
        results.clear();
        threads.clear();
        ticks.clear();
    }
};

// The native entries are plain functions with no context argument, so they reach the reports
// through this one shared object.
Reports& TheReports() {
    static Reports r;
    return r;
}

// Index and thread are stored under a single lock, so a waiting test never sees one without the
// other.
void OnAlert(JNIEnv*, jclass, jint index) {
    Reports& r = TheReports();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.alertIndexes.push_back(index);
    r.threads.push_back(std::this_thread::get_id());
    r.changed.notify_all();
}

// The strings are converted before the lock is taken, which keeps calls into the JVM out of the
// locked part.
void OnResult(JNIEnv* env, jclass, jstring name, jstring data) {
    std::string n = jni::ToUtf8(env, name), d = jni::ToUtf8(env, data);
    Reports& r = TheReports();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.results.emplace_back(n, d);
    r.threads.push_back(std::this_thread::get_id());
    r.changed.notify_all();
}

void OnTick(JNIEnv*, jclass, jint i) {
    Reports& r = TheReports();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.ticks.push_back(i);
    r.threads.push_back(std::this_thread::get_id());
    r.changed.notify_all();
}

// Connects a method that the Java class declares as native to a C++ function. The class path uses
// slashes, and the signature must match the Java declaration exactly or registration fails. The
// casts are there because the JNI struct may take non-const pointers. The assertions return from
// this function only, so the caller carries on after a failure.
void Bind(const char* classPath, const char* name, const char* signature, void* fn) {
    JNIEnv* env = jni::Env();
    jclass cls = env->FindClass(classPath);
    ASSERT_NE(cls, nullptr) << classPath;
    JNINativeMethod method{const_cast<char*>(name), const_cast<char*>(signature), fn};
    ASSERT_EQ(env->RegisterNatives(cls, &method, 1), 0);
    env->DeleteLocalRef(cls);
}

using jnicall::CallBool;
using jnicall::CallInt;
using jnicall::CallVoid;
using jnicall::Thrown;

// Calls a static method returning a String and converts the answer; `isNull` tells a null answer.
template <class... Args>
std::string CallString(bool* isNull, const char* cls, const char* name, const char* sig, Args... args) {
    jni::StaticMethod m;
    EXPECT_TRUE(jni::FindStaticMethod(m, cls, name, sig)) << cls << "." << name;
    // Without a method there is nothing to call; the placeholder makes the caller's comparison
    // fail with a readable value.
    if (!m.methodId)
        return "<missing>";
    auto s = static_cast<jstring>(m.env->CallStaticObjectMethod(m.classId, m.methodId, args...));
    EXPECT_FALSE(Thrown(m.env));
    // Noted before the conversion, because a null answer and an empty string both come out as "".
    if (isNull)
        *isNull = s == nullptr;
    std::string out = jni::ToUtf8(m.env, s);
    if (s)
        m.env->DeleteLocalRef(s);
    m.Release();
    return out;
}

// A Java string for the length of one call.
struct JString {
    // `env` is declared before `s` and so is set first, as NewString needs it. A temporary JString
    // passed as an argument lives until the whole call expression ends, which keeps its reference
    // valid during the call.
    explicit JString(const std::string& utf8) : env(jni::Env()), s(jni::NewString(env, utf8)) {}
    // A local reference belongs to the thread that made it, so the object has to end on the thread
    // where it was created.
    ~JString() {
        if (s)
            env->DeleteLocalRef(s);
    }
    JNIEnv* env;
    jstring s;
};

// JNI signature of a method that takes two strings and returns nothing, shared by the alert, SDK
// call and result methods.
constexpr const char* kS2 = "(Ljava/lang/String;Ljava/lang/String;)V";

class JniTest : public ::testing::Test {
  protected:
    // Done once for the suite: a registered native stays bound as long as its class is loaded, and
    // all tests share one JVM. That JVM must be running by now, which main() sees to.
    static void SetUpTestSuite() {
        Bind("voplib/KivAlert", "OnAlertCallBack", "(I)V", reinterpret_cast<void*>(OnAlert));
        Bind("com/vop/data/CCInterface", "OnResult", kS2, reinterpret_cast<void*>(OnResult));
        Bind("exshell/probe/Probe", "tick", "(I)V", reinterpret_cast<void*>(OnTick));
    }
    void SetUp() override {
        TheReports().clear();
        CallVoid("exshell/host/HostAlerts", "reset", "()V");
        CallVoid("exshell/host/HostSdk", "reset", "()V");
        CallVoid("exshell/host/HostDevice", "reset", "()V");
    }
};

TEST_F(JniTest, TheLoadHookKeptTheVmOfTheLauncher) {
    JavaVM* vm = host::StartJvm();
    ASSERT_NE(vm, nullptr);
    EXPECT_EQ(jni::VM(), vm);
    EXPECT_NE(jni::Env(), nullptr);
    // Asking again with other options hands back the running JVM and does not start a second one.
    EXPECT_EQ(host::StartJvm({{"-Dnever.used=1"}, "", ""}), vm);
}

TEST_F(JniTest, LookupsOfTheAppsMethodsAndMissingOnes) {
    struct Case {
        const char* cls;
        const char* name;
        const char* sig;
        // Whether the lookup must succeed; name, class and signature all have to match.
        bool found;
    };
    const Case cases[] = {
        {"com/vop/data/CCInterface", "Call", kS2, true},
        {"voplib/KivAlert", "ShowAlert", kS2, true},
        {"voplib/KivAlert", "ShowAlert", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V", true},
        {"voplib/KivAlert", "ShowAlert",
         "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V", true},
        {"voplib/KivAlert", "ShowAlert",
         "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V",
         true},
        {"voplib/KivAlert", "ShowAlert",
         "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/"
         "lang/String;)V",
         true},
        {"voplib/VopBundle", "GetDeviceID", "()Ljava/lang/String;", true},
        {"voplib/VopBundle", "CopyPasteBoard", "(Ljava/lang/String;)V", true},
        {"voplib/MainStatic", "ExitGame", "()V", true},
        {"voplib/MainStatic", "init", "(Ljava/lang/String;)V", true},
        {"voplib/MainStatic", "onBack", "()Z", true},
        {"voplib/KivAlert", "OnAlertCallBack", "(I)V", true},
        {"com/vop/data/CCInterface", "OnResult", kS2, true},
        // Seven strings: no such overload.
        {"voplib/KivAlert", "ShowAlert",
         "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/"
         "lang/String;Ljava/lang/String;)V",
         false},
        {"voplib/VopBundle", "GetDeviceID", "()V", false},
        {"voplib/VopBundle", "NoSuchMethod", "()V", false},
        {"voplib/NoSuchClass", "GetDeviceID", "()Ljava/lang/String;", false},
        {"no/such/pkg/Cls", "x", "()V", false},
        {"voplib/MainStatic", "ExitGame", "not a signature", false},
        {"", "ExitGame", "()V", false},
    };
    JNIEnv* env = jni::Env();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cls) + "." + c.name + c.sig);
        jni::StaticMethod m;
        EXPECT_EQ(jni::FindStaticMethod(m, c.cls, c.name, c.sig), c.found);
        // A failed JNI lookup raises a Java exception. It has to be cleared inside
        // FindStaticMethod, because most JNI calls are not allowed while one is pending.
        EXPECT_FALSE(env->ExceptionCheck());
        // The result is all or nothing: a known class with an unknown method must not leave a
        // class reference behind.
        EXPECT_EQ(m.methodId != nullptr, c.found);
        EXPECT_EQ(m.classId != nullptr, c.found);
        // Releasing is allowed after a failed lookup as well, and leaves the struct empty.
        m.Release();
        EXPECT_EQ(m.classId, nullptr);
    }
}

// Ordinary UTF-8 differs from the modified form that JNI's own string functions use: there a zero
// character takes two bytes, and a character above U+FFFF is written as two surrogates of three
// bytes each. The cases cover both differences, and each string is checked in three ways: there
// and back, made by Java, and taken apart by Java.
TEST_F(JniTest, RealUtf8BothWays) {
    struct Case {
        std::string utf8;
        std::vector<int> codePoints;
        // Characters above U+FFFF count twice: "a", U+1D11E, "b", U+1F3B2 gives 1 + 2 + 1 + 2 = 6.
        int javaLength;  // UTF-16 units
    };
    // The string with a zero inside is built with an explicit length of 10; otherwise it would end
    // at the zero.
    const Case cases[] = {
        {"", {}, 0},
        {"plain", {'p', 'l', 'a', 'i', 'n'}, 5},
        {"\xC3\xA9t\xC3\xA9", {0xE9, 't', 0xE9}, 3},
        {"\xE4\xB8\xAD\xE6\x96\x87", {0x4E2D, 0x6587}, 2},
        {"\xF0\x9F\x98\x80", {0x1F600}, 2},
        {"a\xF0\x9D\x84\x9E"
         "b\xF0\x9F\x8E\xB2",
         {'a', 0x1D11E, 'b', 0x1F3B2},
         6},
        {std::string("nul\0inside", 10), {'n', 'u', 'l', 0, 'i', 'n', 's', 'i', 'd', 'e'}, 10},
        {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", {0xFFFF, 0x10FFFF}, 3},
    };
    JNIEnv* env = jni::Env();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        JString j(c.utf8);
        ASSERT_NE(j.s, nullptr);
        EXPECT_EQ(CallInt("exshell/probe/Probe", "length", "(Ljava/lang/String;)I", j.s), c.javaLength);
        EXPECT_EQ(jni::ToUtf8(env, j.s), c.utf8);

        // Made on the Java side from code points, read back as UTF-8.
        jintArray cps = env->NewIntArray(jsize(c.codePoints.size()));
        // Copied into jint elements, the type that SetIntArrayRegion reads.
        std::vector<jint> v(c.codePoints.begin(), c.codePoints.end());
        env->SetIntArrayRegion(cps, 0, jsize(v.size()), v.data());
        EXPECT_EQ(CallString(nullptr, "exshell/probe/Probe", "fromCodePoints", "([I)Ljava/lang/String;", cps),
                  c.utf8);
        env->DeleteLocalRef(cps);

        // Java's own view of the string made by NewString. A mistake made alike in both conversion
        // directions would cancel out in the round trip above, but it shows here.
        jni::StaticMethod m;
        ASSERT_TRUE(jni::FindStaticMethod(m, "exshell/probe/Probe", "codePoints", "(Ljava/lang/String;)[I"));
        auto got = static_cast<jintArray>(env->CallStaticObjectMethod(m.classId, m.methodId, j.s));
        ASSERT_FALSE(Thrown(env));
        std::vector<jint> seen(size_t(env->GetArrayLength(got)));
        // The empty string gives an array of length 0, from which there is nothing to copy.
        if (!seen.empty())
            env->GetIntArrayRegion(got, 0, jsize(seen.size()), seen.data());
        env->DeleteLocalRef(got);
        m.Release();
        EXPECT_EQ(std::vector<int>(seen.begin(), seen.end()), c.codePoints);
    }
    // A null Java string converts to an empty one and does not fail.
    EXPECT_EQ(jni::ToUtf8(env, nullptr), "");
    // Bytes that are not UTF-8 become U+FFFD, as Java decodes them.
    JString bad(
        "a\xFF"
        "b");
    // The literal is split because a hex escape takes in every hex digit after it, and "b" is one.
    EXPECT_EQ(jni::ToUtf8(env, bad.s),
              "a\xEF\xBF\xBD"
              "b");
}

// With -Xcheck:jni the JVM prints a warning as soon as a frame holds more local references than
// it planned for; a lookup or conversion that kept one reference per call would trip it here.
TEST_F(JniTest, LookupsAndConversionsReleaseTheirLocalReferences) {
    JNIEnv* env = jni::Env();
    // Capturing has to start before the loop, as the JVM prints its warning at the moment the
    // limit is passed.
    testing::internal::CaptureStdout();
    // Plans for 16 local references. One reference lost per round would pass that in the 17th of
    // the 200 rounds.
    ASSERT_EQ(env->PushLocalFrame(16), 0);
    for (int i = 0; i < 200; ++i) {
        jni::StaticMethod m;
        EXPECT_TRUE(jni::FindStaticMethod(m, "voplib/VopBundle", "GetDeviceID", "()Ljava/lang/String;"));
        m.Release();
        // `m` can be used again after Release, and the two failed lookups need no Release of their
        // own because they leave it empty.
        EXPECT_FALSE(jni::FindStaticMethod(m, "voplib/NoSuchClass", "x", "()V"));
        EXPECT_FALSE(jni::FindStaticMethod(m, "voplib/VopBundle", "NoSuchMethod", "()V"));
        jstring s = jni::NewString(env, "\xF0\x9F\x98\x80 text");
        EXPECT_EQ(jni::ToUtf8(env, s), "\xF0\x9F\x98\x80 text");
        env->DeleteLocalRef(s);
    }
    // Drops the frame with whatever is still in it; null because no reference is carried out to
    // the caller.
    env->PopLocalFrame(nullptr);
    std::fflush(stdout);  // the JVM writes its warnings through the C stream
    std::string jvmOutput = testing::internal::GetCapturedStdout();
    EXPECT_EQ(jvmOutput.find("JNI local refs"), std::string::npos) << jvmOutput;
}

TEST_F(JniTest, AJavaThreadCallsNativeCodeWhileTheMainThreadRuns) {
    CallVoid("exshell/probe/Probe", "startTicking", "(I)V", jint(2000));
    // The main thread keeps working in Java and native code meanwhile.
    int rounds = 0;
    Reports& r = TheReports();
    for (;; ++rounds) {
        bool isNull = false;
        EXPECT_EQ(CallString(&isNull, "voplib/VopBundle", "GetDeviceID", "()Ljava/lang/String;"),
                  "test-device-\xF0\x9F\x8E\xB2");
        host::StepFrames(1);
        std::lock_guard<std::mutex> lock(r.mutex);
        if (r.ticks.size() == 2000 || rounds > 200000)
            break;
    }
    EXPECT_TRUE(CallBool("exshell/probe/Probe", "joinTicking", "(J)Z", jlong(20000)));
    std::lock_guard<std::mutex> lock(r.mutex);
    ASSERT_EQ(r.ticks.size(), 2000u);
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ(r.ticks[size_t(i)], i);
    for (auto id : r.threads)
        EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(JniTest, NativeThreadsAreAttachedOnUseAndDetachedAtTheirEnd) {
    // The baseline is 0, so the main thread is not among the threads counted here.
    EXPECT_EQ(CallInt("exshell/probe/Probe", "nativeThreads", "()I"), 0);
    std::string deviceId;
    // No real count is negative, so -1 would reveal that the worker never got as far as asking.
    int whileAttached = -1;
    bool sameEnv = false;
    std::thread worker([&] {
        JNIEnv* env = jni::Env();
        // The first call attaches the thread; the second must find it attached and give the same
        // environment.
        sameEnv = env != nullptr && jni::Env() == env;
        // The app's classes through the app's class loader, from a thread Java never saw.
        bool isNull = true;
        deviceId = CallString(&isNull, "voplib/VopBundle", "GetDeviceID", "()Ljava/lang/String;");
        whileAttached = CallInt("exshell/probe/Probe", "nativeThreads", "()I");
    });
    // After the join the worker has ended, so its detaching must be complete when the count is
    // taken again. The values it wrote can also be read without a lock from here on.
    worker.join();
    EXPECT_TRUE(sameEnv);
    EXPECT_EQ(deviceId, "test-device-\xF0\x9F\x8E\xB2");
    EXPECT_EQ(whileAttached, 1);
    EXPECT_EQ(CallInt("exshell/probe/Probe", "nativeThreads", "()I"), 0);
}

TEST_F(JniTest, DeviceIdentifierAndClipboard) {
    bool isNull = true;
    EXPECT_EQ(CallString(&isNull, "voplib/VopBundle", "GetDeviceID", "()Ljava/lang/String;"),
              "test-device-\xF0\x9F\x8E\xB2");
    EXPECT_FALSE(isNull);
    // A device without an identifier: the Java method answers null, which CallString returns as ""
    // with `isNull` set.
    CallVoid("exshell/host/HostDevice", "setDeviceId", "(Ljava/lang/String;)V", jstring(nullptr));
    EXPECT_EQ(CallString(&isNull, "voplib/VopBundle", "GetDeviceID", "()Ljava/lang/String;"), "");
    EXPECT_TRUE(isNull);
    // Both lookups asked the device, so the first answer was not kept for the second.
    EXPECT_EQ(CallInt("exshell/host/HostDevice", "deviceIdQueries", "()I"), 2);

    EXPECT_EQ(CallString(nullptr, "exshell/host/HostDevice", "clipboard", "()Ljava/lang/String;"), "");
    const std::string text = "copy \xE5\xA4\x8D\xE5\x88\xB6 \xF0\x9F\x98\x80";
    // The temporary string lives until this call ends, which is as long as its reference is
    // needed.
    CallVoid("voplib/VopBundle", "CopyPasteBoard", "(Ljava/lang/String;)V", JString(text).s);
    EXPECT_EQ(CallString(nullptr, "exshell/host/HostDevice", "clipboard", "()Ljava/lang/String;"), text);
    EXPECT_EQ(CallInt("exshell/host/HostDevice", "copyCount", "()I"), 1);
}

TEST_F(JniTest, ExitGameEndsTheFrameLoopThroughTheCoreLibrary) {
    // A quit request left from earlier would let the check below pass without ExitGame having done
    // anything.
    host::FrameLoop::Get().clearQuit();
    CallVoid("exshell/host/HostApp", "clearExit", "()V");
    CallVoid("voplib/MainStatic", "ExitGame", "()V");
    EXPECT_TRUE(host::FrameLoop::Get().quitRequested());
    EXPECT_EQ(CallInt("exshell/host/HostApp", "exitCount", "()I"), 1);
    // The request would otherwise stay set in the shared frame loop and reach the tests that
    // follow.
    host::FrameLoop::Get().clearQuit();
}

TEST_F(JniTest, AlertsAreAnsweredByThePolicy) {
    Reports& r = TheReports();
    const char* kS4 = "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V";

    // Default: index 0 later, on a Java thread of its own; also for an alert without buttons.
    CallVoid("voplib/KivAlert", "ShowAlert", kS2, JString("Error").s, JString("no buttons").s);
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        EXPECT_TRUE(r.alertIndexes.empty());
    }
    // waitFor takes the mutex itself, so the block above has to release it first.
    ASSERT_TRUE(r.waitFor([&] { return r.alertIndexes.size() == 1; }));

    // By hand: nothing until answered, then the given index from the alert thread.
    CallVoid("exshell/host/HostAlerts", "setManual", "()V");
    CallVoid("voplib/KivAlert", "ShowAlert", kS4, JString("T \xF0\x9F\x98\x80").s, JString("m").s,
             JString("yes").s, JString("no").s);
    EXPECT_EQ(CallInt("exshell/host/HostAlerts", "waiting", "()I"), 1);
    // Answers the waiting alert with index 1, which becomes the second entry of the list.
    EXPECT_TRUE(CallBool("exshell/host/HostAlerts", "answerOnOwnThread", "(I)Z", jint(1)));
    ASSERT_TRUE(r.waitFor([&] { return r.alertIndexes.size() == 2; }));
    EXPECT_FALSE(CallBool("exshell/host/HostAlerts", "answer", "(I)Z", jint(0)));  // none waits

    // Answered by hand before the auto policy's timer: the timer answers nothing, neither this
    // alert again nor the next one. The next one's answer is queued behind that timer.
    CallVoid("exshell/host/HostAlerts", "setAutoAnswer", "(IJ)V", jint(0), jlong(300));
    CallVoid("voplib/KivAlert", "ShowAlert", kS2, JString("a").s, JString("m").s);
    // Index 2 arrives well before the 300 ms timer of alert "a" is due.
    EXPECT_TRUE(CallBool("exshell/host/HostAlerts", "answer", "(I)Z", jint(2)));
    CallVoid("exshell/host/HostAlerts", "setManual", "()V");
    CallVoid("voplib/KivAlert", "ShowAlert", kS2, JString("b").s, JString("m").s);
    EXPECT_TRUE(CallBool("exshell/host/HostAlerts", "answerOnOwnThread", "(I)Z", jint(7)));
    // Waiting for 7 as the last entry also waits out the old timer, since this answer is queued
    // behind it.
    ASSERT_TRUE(r.waitFor([&] { return !r.alertIndexes.empty() && r.alertIndexes.back() == 7; }));
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        // One entry per alert so far: 0 from the default policy, 1 by hand, 2 for "a" and 7 for
        // "b". An extra answer from the timer would stand between 2 and 7.
        EXPECT_EQ(r.alertIndexes, (std::vector<int>{0, 1, 2, 7}));
        // Both lists are cut to the same length so that they stay in step; the inline answer then
        // becomes entry 2 in each.
        r.alertIndexes.resize(2);
        r.threads.resize(2);
    }
    EXPECT_EQ(CallInt("exshell/host/HostAlerts", "waiting", "()I"), 0);

    // Inline: answered inside the show call, on the showing thread.
    CallVoid("exshell/host/HostAlerts", "setInlineAnswer", "(I)V", jint(-1));
    CallVoid("voplib/KivAlert", "ShowAlert", kS2, JString("t").s, JString("m").s);
    // No waiting is needed, as the answer was recorded before ShowAlert returned. Taking the lock
    // any earlier would deadlock, because OnAlert runs on this same thread.
    std::lock_guard<std::mutex> lock(r.mutex);
    ASSERT_EQ(r.alertIndexes, (std::vector<int>{0, 1, -1}));
    EXPECT_NE(r.threads[0], std::this_thread::get_id());
    EXPECT_NE(r.threads[1], std::this_thread::get_id());
    EXPECT_EQ(r.threads[2], std::this_thread::get_id());
    // The alerts titled "Error", "T", "a", "b" and "t".
    EXPECT_EQ(CallInt("exshell/host/HostAlerts", "shownCount", "()I"), 5);

    jni::StaticMethod shown;
    ASSERT_TRUE(jni::FindStaticMethod(shown, "exshell/host/HostAlerts", "shown", "(I)[Ljava/lang/String;"));
    // Record 1 is the second alert shown, as counting starts at 0: the one with a title, a message
    // and two buttons.
    auto record =
        static_cast<jobjectArray>(shown.env->CallStaticObjectMethod(shown.classId, shown.methodId, jint(1)));
    ASSERT_FALSE(Thrown(shown.env));
    std::vector<std::string> fields;
    for (jsize i = 0; i < shown.env->GetArrayLength(record); ++i) {
        auto s = static_cast<jstring>(shown.env->GetObjectArrayElement(record, i));
        fields.push_back(jni::ToUtf8(shown.env, s));
        // Each array element fetched is a new local reference, so it is given back inside the
        // loop.
        shown.env->DeleteLocalRef(s);
    }
    shown.env->DeleteLocalRef(record);
    shown.Release();
    EXPECT_EQ(fields, (std::vector<std::string>{"T \xF0\x9F\x98\x80", "m", "yes", "no"}));
}

TEST_F(JniTest, SdkCallsAreAnsweredOnAJavaThreadInOrder) {
    Reports& r = TheReports();
    // Separators, a percent sign and an emoji must all come back unchanged, as the default answer
    // repeats name and data.
    const std::string text = "%40T,pay,42 \xF0\x9F\x92\xB0";
    CallVoid("com/vop/data/CCInterface", "Call", kS2, JString("@lua").s, JString(text).s);
    CallVoid("exshell/host/HostSdk", "queueReply", kS2, JString("login").s, JString("ok").s);
    CallVoid("com/vop/data/CCInterface", "Call", kS2, JString("login").s, JString("").s);
    CallVoid("exshell/host/HostSdk", "setSilent", "()V");
    CallVoid("com/vop/data/CCInterface", "Call", kS2, JString("quiet").s, JString("x").s);
    // Results come in order on one thread: once this one is in, the silent call cannot answer later.
    CallVoid("exshell/host/HostSdk", "report", kS2, JString("marker").s, JString("").s);
    // "At least three" and not "exactly three": if the silent call did answer, the wait would
    // still end and the comparison below would show the extra result.
    ASSERT_TRUE(r.waitFor([&] { return r.results.size() >= 3; }));

    std::lock_guard<std::mutex> lock(r.mutex);
    using Result = std::pair<std::string, std::string>;
    // The first call is echoed, the second gets the queued reply in place of its empty data,
    // "quiet" gives nothing, and the marker closes the list.
    EXPECT_EQ(r.results, (std::vector<Result>{{"@lua", text}, {"login", "ok"}, {"marker", ""}}));
    for (auto id : r.threads)
        EXPECT_NE(id, std::this_thread::get_id());
    // "@lua", "login" and "quiet"; the report of the marker is not a call, and the silent call
    // still counts.
    EXPECT_EQ(CallInt("exshell/host/HostSdk", "callCount", "()I"), 3);
}

}  // namespace
