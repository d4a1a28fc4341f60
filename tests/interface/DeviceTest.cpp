// Device services against the real JVM, the "@U" commands that use them, and the generator.
#include <gtest/gtest.h>
#include <lua.hpp>

#include <thread>
#include <vector>

#include "JavaSide.h"
#include "bridge/ExLuaC.h"
#include "interface/android/Bundle.h"
#include "kiv/RandomNG.h"
#include "platform/core/FrameLoop.h"
#include "platform/script/ScriptEngine.h"
#include "simulator/log/LogCapture.h"
#include "support/LuaRun.h"

namespace {

using namespace javaside;

using testing_support::RunLua;

class Device : public ::testing::Test {
  protected:
    // Java's device record outlives a test, so it is reset before each one; copy and query counts
    // below start from zero.
    void SetUp() override {
        ExLuaC::Get()->initialize();
        CallVoid("exshell/host/HostDevice", "reset", "()V");
    }
};

// The identifier is asked once per process, so this is the only test of this program that asks.
TEST_F(Device, TheDeviceIdIsAskedOnceAndANullAnswerStaysEmpty) {
    // The null answer has to be in place before the first GetDeviceID, since a later change would
    // not be asked for.
    CallVoid("exshell/host/HostDevice", "setDeviceId", "(Ljava/lang/String;)V", jstring(nullptr));
    host::LogCapture capture;
    EXPECT_EQ(Vop::GetDeviceID(), "");
    EXPECT_EQ(Vop::GetDeviceID(), "");
    EXPECT_EQ(RunLua("return ExCallC('@U,udid,extra')"), "");
    // Three reads, one query: an empty identifier still counts as an answer, so emptiness must not
    // be used as the sign that Java has not been asked.
    EXPECT_EQ(CallInt("exshell/host/HostDevice", "deviceIdQueries", "()I"), 1);
    // The line with the trailing space is the answer being logged, with the empty identifier after
    // it. It appears once, while the later reads log just their entry. The 3 matches the
    // comma-separated fields of the message.
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{
                                   "std::string Vop::GetDeviceID()",
                                   "std::string Vop::GetDeviceID() ",
                                   "std::string Vop::GetDeviceID()",
                                   "[C]ExCallFromLua arg: @U,udid,extra",
                                   "OnLuaUtilCall 3",
                                   "std::string Vop::GetDeviceID()",
                               }));
}

TEST_F(Device, CopyStringCopiesExactlyOneTextField) {
    // copies is a running total and clipboard is what Java holds after the case, so the order of
    // the cases matters. An escaped %2C is a comma inside the text and is copied, while the bare
    // comma in "a,b" makes a second field and nothing is copied. A missing field copies nothing
    // either, but a trailing comma gives one empty field, which is copied and raises the total to
    // 3.
    struct Case {
        const char* message;
        int copies;
        const char* clipboard;
    } cases[] = {
        {"@U,copyString,hello", 1, "hello"},
        {"@U,copyString,%E2%82%AC%F0%9F%8E%B2%2C", 2, "\xE2\x82\xAC\xF0\x9F\x8E\xB2,"},
        {"@U,copyString,a,b", 2, "\xE2\x82\xAC\xF0\x9F\x8E\xB2,"},
        {"@U,copyString", 2, "\xE2\x82\xAC\xF0\x9F\x8E\xB2,"},
        {"@U,copyString,", 3, ""},
    };
    for (const auto& c : cases) {
        // The command answers "0" whether or not it copied, so the count and the clipboard have to
        // tell the cases apart.
        EXPECT_EQ(RunLua(std::string("return ExCallC('") + c.message + "')"), "0") << c.message;
        EXPECT_EQ(CallInt("exshell/host/HostDevice", "copyCount", "()I"), c.copies) << c.message;
        EXPECT_EQ(CallStrings("exshell/host/HostDevice", "clipboard", "()Ljava/lang/String;"),
                  std::vector<std::string>{c.clipboard})
            << c.message;
    }
}

// The JVM runs with -Xcheck:jni: a Java exception left pending after the failed copy would end the
// program at the next JNI call.
TEST_F(Device, AJavaExceptionInTheCopyIsClearedAndTheNextCopyWorks) {
    CallVoid("exshell/host/HostDevice", "setCopyFails", "(Z)V", jboolean(JNI_TRUE));
    EXPECT_EQ(RunLua("return ExCallC('@U,copyString,lost')"), "0");
    CallVoid("exshell/host/HostDevice", "setCopyFails", "(Z)V", jboolean(JNI_FALSE));
    EXPECT_EQ(RunLua("return ExCallC('@U,copyString,kept')"), "0");
    // The failed copy is not counted, so the total is 1 and not 2.
    EXPECT_EQ(CallInt("exshell/host/HostDevice", "copyCount", "()I"), 1);
    EXPECT_EQ(CallStrings("exshell/host/HostDevice", "clipboard", "()Ljava/lang/String;"),
              std::vector<std::string>{"kept"});
}

TEST_F(Device, ExitAppAsksJavaToEndTheApp) {
    // Both the exit count and the quit request outlive a test. They are cleared before, so the
    // count of 1 belongs to this command, and again at the end, so that no later frame loop sees
    // the request.
    CallVoid("exshell/host/HostApp", "clearExit", "()V");
    host::FrameLoop::Get().clearQuit();
    host::LogCapture capture;
    EXPECT_EQ(RunLua("return ExCallC('@U,exitApp')"), "0");
    EXPECT_EQ(CallInt("exshell/host/HostApp", "exitCount", "()I"), 1);
    // On the host, Java's ExitGame ends the real-time frame loop.
    EXPECT_TRUE(host::FrameLoop::Get().quitRequested());
    EXPECT_TRUE(capture.contains("ExitGame begin"));
    EXPECT_TRUE(capture.contains("void Vop::ExitGame() exit call"));
    host::FrameLoop::Get().clearQuit();
    CallVoid("exshell/host/HostApp", "clearExit", "()V");
}

TEST_F(Device, ThePackageIdComesFromJava) {
    // The cases run on one stored identifier: a null from Java leaves the previous one in place,
    // whereas an empty string replaces it.
    struct Case {
        const char* sent;  // null: Java passes null
        const char* kept;
    } cases[] = {
        {"com.example.game", "com.example.game"},
        {nullptr, "com.example.game"},
        {"org.example.\xE2\x82\xAC", "org.example.\xE2\x82\xAC"},
        {"", ""},
    };
    for (const auto& c : cases) {
        JString id = c.sent ? JString(c.sent) : JString();
        CallVoid("exshell/bridgeprobe/JavaThreads", "init", "(Ljava/lang/String;)V", id.s);
        EXPECT_EQ(Vop::GetPackageID(), c.kept) << (c.sent ? c.sent : "null");
    }
}

TEST_F(Device, TheBackKeyAsksTheActionOnJavasThread) {
    const std::thread::id mainThread = std::this_thread::get_id();
    // Starts as the main thread's id, so the check below also fails if the action never ran.
    std::thread::id ranOn = mainThread;
    auto onBack = [] { return CallBool("exshell/bridgeprobe/JavaThreads", "onBack", "()Z"); };
    // With no action set the back key is reported as not handled.
    EXPECT_FALSE(onBack());
    Vop::SetOnBackAction([&] {
        ranOn = std::this_thread::get_id();
        return true;
    });
    EXPECT_TRUE(onBack());
    EXPECT_NE(ranOn, mainThread);
    Vop::SetOnBackAction([] { return false; });
    EXPECT_FALSE(onBack());
    // An action may replace itself while it runs.
    Vop::SetOnBackAction([] {
        // This destroys the stored action while it is being called. The running call must still
        // return true, and the next key press finds no action and returns false.
        Vop::SetOnBackAction({});
        return true;
    });
    EXPECT_TRUE(onBack());
    EXPECT_FALSE(onBack());
}

// LFSR113 written from the published algorithm (L'Ecuyer 1999), independent of the generator.
struct Lfsr113 {
    // The masks in next clear the low 1, 3, 4 and 7 bits of the words. The seeds must therefore be
    // at least 2, 8, 16 and 128; a smaller word would lose all its bits and stay zero.
    unsigned z1, z2, z3, z4;
    unsigned next() {
        unsigned b;
        // b is taken from the old word before that word is overwritten, so the two lines of a pair
        // cannot change places. The shifts rely on unsigned having 32 bits, with higher bits
        // dropped.
        b = ((z1 << 6) ^ z1) >> 13;
        z1 = ((z1 & 4294967294U) << 18) ^ b;
        b = ((z2 << 2) ^ z2) >> 27;
        z2 = ((z2 & 4294967288U) << 2) ^ b;
        b = ((z3 << 13) ^ z3) >> 21;
        z3 = ((z3 & 4294967280U) << 7) ^ b;
        b = ((z4 << 3) ^ z4) >> 12;
        z4 = ((z4 & 4294967168U) << 13) ^ b;
        return z1 ^ z2 ^ z3 ^ z4;
    }
};

TEST(Random, SeedsFromTheTimeAndFollowsLfsr113) {
    using Generator = Kiv::RandomNG<Kiv::_RandomLFSR, 4294967295u>;
    static_assert(std::is_polymorphic<Generator>::value, "one virtual operation");
    // Time 0 shows the fixed bits that keep the words at their minimums: 2, 8, 16 and 128. Time 1
    // adds one bit to each word, at values 1, 256, 32 and 4.
    struct Case {
        uint32_t t;
        Lfsr113 seeds;
    } cases[] = {
        {0, {2, 8, 16, 128}},
        {1, {3, 8 | 256, 16 | 32, 128 | 4}},
        {0xFFFFFFFFu, {0xFFFFFFFFu, 0xF00000FFu, 0xFC00001Fu, 0xFF000083u}},
        {1766460000u, {0x694A0A62u, 0x4C9EC0AEu, 0x28E46439u, 0xA541638Au}},
    };
    for (const auto& c : cases) {
        Generator g(c.t);
        // Seeds are compared before any number is drawn, so a seeding error is told apart from a
        // stepping error.
        EXPECT_EQ((std::vector<unsigned>{g.z1, g.z2, g.z3, g.z4}),
                  (std::vector<unsigned>{c.seeds.z1, c.seeds.z2, c.seeds.z3, c.seeds.z4}))
            << c.t;
        Lfsr113 reference = c.seeds;
        for (int i = 0; i < 10000; ++i)
            ASSERT_EQ(g(), reference.next()) << c.t << " step " << i;
    }
}

TEST(Random, OneProcessWideGenerator) {
    auto& a = Vop::GetRandom();
    auto& b = Vop::GetRandom();
    EXPECT_EQ(&a, &b);
    // The seed is the current time and not known here, so the words are checked against their
    // minimums instead of exact values.
    EXPECT_GE(a.z1, 2u);
    EXPECT_GE(a.z2, 8u);
    EXPECT_GE(a.z3, 16u);
    EXPECT_GE(a.z4, 128u);
    // Two draws in a row must differ, which shows that a call advances the shared state.
    uint32_t first = a();
    EXPECT_NE(first, a());
}

}  // namespace
