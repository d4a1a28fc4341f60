// The SDK channel against the real JVM: Java's Call really runs, results really come back through
// CCInterface.OnResult on Java's SDK thread and reach their callbacks on the main thread.
#include <gtest/gtest.h>
#include <unistd.h>
#include <lua.hpp>

#include <mutex>
#include <thread>
#include <vector>

#include "JavaSide.h"
#include "bridge/ExLuaC.h"
#include "interface/ThirdAnd.h"
#include "interface/android/Alert.h"
#include "platform/script/ScriptEngine.h"
#include "simulator/log/LogCapture.h"
#include "support/Frames.h"
#include "support/LuaRun.h"

namespace {

using namespace javaside;

using testing_support::RunLua;

// What a callback received, and on which thread; callbacks run on the main thread only, but the
// recorder does not rely on that.
struct Received {
    // Guards both vectors, which callback() extends together, so data[i] and threads[i] describe
    // the same call.
    std::mutex mutex;
    std::vector<std::string> data;
    std::vector<std::thread::id> threads;
    // The lambda captures this, so the recorder must still exist whenever the callback runs. The
    // cases hold it as a local and drain pending results with Sync() before they return.
    ThirdSDK::Callback callback() {
        return [this](std::string d) {
            std::lock_guard<std::mutex> lock(mutex);
            data.push_back(std::move(d));
            threads.push_back(std::this_thread::get_id());
        };
    }
    // Returns a copy taken under the lock, so the caller compares it without holding the mutex.
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> lock(mutex);
        return data;
    }
};

class Sdk : public ::testing::Test {
  protected:
    void SetUp() override {
        SdkSilent();
        AlertsManual();
        ExLuaC::Get()->initialize();
        // The table is made anew for each case, so indexes start at 1 again. A chunk without a
        // return value reads as "nil" through RunLua, while a script error would give another
        // text.
        ASSERT_EQ(RunLua("events = {} function ExCallLua(m) events[#events + 1] = m end"), "nil");
        // Registered as a kept callback and not through call(), because it has to answer every
        // Sync() of a case and not just the first.
        ThirdSDK::Get()->setKeptCallbacks("sync", [this](std::string) { ++synced_; });
    }
    void TearDown() override {
        // The "sync" callback captures the fixture, so it is replaced before the fixture is
        // destroyed.
        ThirdSDK::Get()->setKeptCallbacks("sync", {});
        // ThirdSDK::Get() is shared by the cases, so both kinds of entry are cleared for the names
        // they use. Otherwise an unanswered one-shot would receive a result in a later case.
        for (const char* name : {"n", "x", "k", "", "o"}) {
            ThirdSDK::Get()->setKeptCallbacks(name, {});
            ThirdSDK::Get()->popCallbacks(name);
        }
    }
    // Every result Java reported before this one has been handled on the main thread.
    void Sync() {
        // Works because results are handled in the order they were reported: once the marker is
        // counted, everything before it is done. The target is taken before the report, so with
        // synced_ at 2 it waits for 3 and an earlier marker cannot satisfy it.
        int target = synced_ + 1;
        SdkReport("sync", "");
        ASSERT_TRUE(testing_support::PumpUntil([&] { return synced_ >= target; }, 20));
    }
    int synced_ = 0;
};

TEST_F(Sdk, AScriptRequestReachesJavaAndItsResultsReachTheScript) {
    CallVoid("exshell/host/HostSdk", "setEcho", "(J)V", jlong(0));
    host::LogCapture capture;
    EXPECT_EQ(RunLua("return ExCallC('@T,pay,42')"), "");
    // The expected text carries this thread's id, so Java's side must run on the thread that ran
    // the script.
    EXPECT_TRUE(capture.contains("call " + std::to_string(gettid())));
    EXPECT_EQ(RunLua("return ExCallC('%40T,pay%2Cmore,%E2%82%AC')"), "");
    ASSERT_EQ(SdkCalls(), 2);
    // Java receives the request in packed form: "@T" becomes "%40T", while an already escaped
    // message arrives the same. "%2C" keeps a comma inside its field, and "%E2%82%AC" is the euro
    // sign in UTF-8.
    EXPECT_EQ(SdkCall(0), (std::vector<std::string>{"@lua", "%40T,pay,42"}));
    EXPECT_EQ(SdkCall(1), (std::vector<std::string>{"@lua", "%40T,pay%2Cmore,%E2%82%AC"}));
    // The empty one-shot entry of each request gives way to the kept "@lua" callback, which stays.
    ASSERT_TRUE(testing_support::PumpUntil([] { return RunLua("return #events") == "2"; }, 20));
    EXPECT_EQ(RunLua("return events[1]"), "%40T,pay,42");
    EXPECT_EQ(RunLua("return events[2]"), "%40T,pay%2Cmore,%E2%82%AC");
    // No request is waiting here, so this result can reach the script only through the kept
    // callback.
    SdkReport("@lua", "unasked");
    Sync();
    EXPECT_EQ(RunLua("return events[3]"), "unasked");
}

TEST_F(Sdk, OnlyTheLatestCallUnderANameGetsItsResultOnce) {
    Received first, second;
    ThirdSDK::Get()->call("n", "a", first.callback());
    // Replaces the entry of the call above. "r1" then uses up the new entry, and "r2" finds
    // neither a one-shot nor a kept callback under "n".
    ThirdSDK::Get()->call("n", "b", second.callback());
    SdkReport("n", "r1");
    SdkReport("n", "r2");
    Sync();
    EXPECT_EQ(first.get(), std::vector<std::string>{});
    EXPECT_EQ(second.get(), std::vector<std::string>{"r1"});
}

TEST_F(Sdk, AnErrorResultIsShownAsAnAlertAndRoutesNothing) {
    Received oneShot, kept;
    ThirdSDK::Get()->call("x", "q", oneShot.callback());
    ThirdSDK::Get()->setKeptCallbacks("k", kept.callback());
    // The name "error" is handled apart from the others: its data becomes the alert's message.
    // Both callbacks registered above must still be in place afterwards, which "rx" and "rk" show.
    SdkReport("error", "boom \xE2\x82\xAC");
    ASSERT_TRUE(testing_support::PumpUntil([] { return AlertsShown() == 1; }, 20));
    EXPECT_EQ(AlertShown(0), (std::vector<std::string>{"Error", "boom \xE2\x82\xAC"}));
    SdkReport("x", "rx");
    SdkReport("k", "rk");
    Sync();
    EXPECT_EQ(oneShot.get(), std::vector<std::string>{"rx"});
    EXPECT_EQ(kept.get(), std::vector<std::string>{"rk"});
    // Dismissing the alert empties the native queue, which would otherwise carry over into later
    // cases.
    ASSERT_TRUE(AnswerHere(0));
    EXPECT_EQ(Kiv::AlertQueueSize(), 0u);
}

TEST_F(Sdk, NullTextsCountAsEmpty) {
    Received empty;
    SdkReport(nullptr, "dropped");
    // Drains the first result before "" gets a callback. Without this, "dropped" could still be
    // pending at the registration and be delivered too.
    Sync();
    ThirdSDK::Get()->setKeptCallbacks("", empty.callback());
    SdkReport(nullptr, "kept");
    SdkReport("", nullptr);
    Sync();
    EXPECT_EQ(empty.get(), (std::vector<std::string>{"kept", ""}));
}

TEST_F(Sdk, ResultsRunOnTheMainThreadInArrivalOrder) {
    Received order;
    ThirdSDK::Get()->setKeptCallbacks("o", order.callback());
    std::vector<std::string> expected;
    for (int i = 0; i < 30; ++i) {
        expected.push_back(std::to_string(i));
        SdkReport("o", expected.back().c_str());
    }
    Sync();
    EXPECT_EQ(order.get(), expected);
    // Reading threads without the lock relies on the Sync() above: the thirty callbacks have
    // finished by then.
    for (auto t : order.threads)
        EXPECT_EQ(t, std::this_thread::get_id());
}

TEST_F(Sdk, AnEmptyKeptCallbackRemovesTheName) {
    Received kept, oneShot;
    ThirdSDK::Get()->setKeptCallbacks("k", kept.callback());
    ThirdSDK::Get()->setKeptCallbacks("k", {});
    EXPECT_FALSE(ThirdSDK::Get()->getKeptCallbacks("k"));
    SdkReport("k", "dropped");
    // Must come before the one-shot call below, or "dropped" could use up that entry in place of
    // "w".
    Sync();
    ThirdSDK::Get()->call("k", "q", oneShot.callback());
    SdkReport("k", "w");
    Sync();
    EXPECT_EQ(kept.get(), std::vector<std::string>{});
    EXPECT_EQ(oneShot.get(), std::vector<std::string>{"w"});
    // A one-shot entry holding an empty callback still counts, and gives way to the kept one.
    ThirdSDK::Get()->setKeptCallbacks("k", kept.callback());
    ThirdSDK::Get()->call("k", "q", {});
    SdkReport("k", "to-kept");
    Sync();
    EXPECT_FALSE(ThirdSDK::Get()->popCallbacks("k"));
    EXPECT_EQ(kept.get(), std::vector<std::string>{"to-kept"});
}

}  // namespace
