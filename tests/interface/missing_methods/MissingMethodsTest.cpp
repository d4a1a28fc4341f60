// Java classes without the methods native code calls: the broken precondition is raised as
// Kiv::Exception, which a script's call receives as a script error while the game goes on; only
// leaving the app merely logs.
#include <gtest/gtest.h>
#include <lua.hpp>

#include <string>
#include <vector>

#include "bridge/ExLuaC.h"
#include "interface/android/Alert.h"
#include "interface/android/Bundle.h"
#include "kiv/Alert.h"
#include "kiv/Exception.h"
#include "platform/core/FrameLoop.h"
#include "platform/script/ScriptEngine.h"
#include "simulator/core/FrameStepper.h"
#include "simulator/log/LogCapture.h"
#include "support/LuaRun.h"

namespace {

using testing_support::RunLua;

// The "throw <file> <line> Nil" line written when the exception was made.
bool ThrowLogged(const host::LogCapture& capture, const std::string& file) {
    for (const auto& line : capture.lines())
        if (line.priority == host::kLogError && line.tag == "PXPXHH" &&
            line.text.rfind("throw " + file + " ", 0) == 0 && line.text.size() > 4 &&
            line.text.compare(line.text.size() - 4, 4, " Nil") == 0)
            return true;
    return false;
}

class MissingMethods : public ::testing::Test {
  protected:
    void SetUp() override {
        ExLuaC::Get()->initialize();
        ASSERT_EQ(RunLua("events = {} function ExCallLua(m) events[#events + 1] = m end"), "nil");
    }
};

TEST_F(MissingMethods, AScriptCallFailsWithTheExceptionAndTheGameGoesOn) {
    struct Case {
        const char* message;
        const char* source;
    } cases[] = {
        {"@T,pay,42", "jni/cpp/interface/ThirdAnd"},
        {"@U,udid", "jni/cpp/interface/android/Bundle"},
        // Not remembered: the next call asks again.
        {"@U,udid", "jni/cpp/interface/android/Bundle"},
        {"@U,copyString,text", "jni/cpp/interface/android/Bundle"},
    };
    for (const auto& c : cases) {
        host::LogCapture capture;
        EXPECT_EQ(RunLua(std::string("local ok, err = pcall(ExCallC, '") + c.message +
                         "') return tostring(ok) .. ' ' .. tostring(err)"),
                  "false Nil")
            << c.message;
        EXPECT_TRUE(ThrowLogged(capture, c.source)) << c.message;
        // The state is usable and the next call is served.
        EXPECT_EQ(RunLua("return ExCallC('@U,md5-file')"), "error args count for md5-file");
        host::StepFrames(2);
    }
    // Unprotected, the error ends the script's chunk, not the program.
    EXPECT_EQ(RunLua("ExCallC('@T,pay,42') return 'not reached'"), "error: test:1: Nil");
    EXPECT_EQ(RunLua("return 'still running'"), "still running");
}

TEST_F(MissingMethods, LeavingTheAppOnlyLogs) {
    host::LogCapture capture;
    EXPECT_EQ(RunLua("return ExCallC('@U,exitApp')"), "0");
    EXPECT_EQ(capture.texts(),
              (std::vector<std::string>{"[C]ExCallFromLua arg: @U,exitApp", "OnLuaUtilCall 2",
                                        "ExitGame begin", "ExitGame error"}));
    EXPECT_FALSE(host::FrameLoop::Get().quitRequested());
}

// Last: the alerts stay queued for good, since showing the next one would throw again.
TEST_F(MissingMethods, AnAlertThatCannotBeShownStaysQueuedUnmarked) {
    for (size_t queued = 1; queued <= 2; ++queued) {
        host::LogCapture capture;
        try {
            Vop::ShowAlert("Error", "message", "ok", [] {});
            ADD_FAILURE() << "no exception";
        } catch (const Kiv::Exception& e) {
            EXPECT_STREQ(e.what(), "Nil");
            EXPECT_STREQ(e.file(), "jni/cpp/interface/android/Alert");
            EXPECT_EQ(e.code(), 0);
        }
        EXPECT_TRUE(ThrowLogged(capture, "jni/cpp/interface/android/Alert"));
        EXPECT_EQ(Kiv::AlertQueueSize(), queued);
        EXPECT_FALSE(Kiv::AlertShowing());
    }
}

}  // namespace
