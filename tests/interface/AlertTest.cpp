// The alert queue against the real JVM: Java's ShowAlert really runs, dismissals really arrive
// from Java threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "JavaSide.h"
#include "interface/android/Alert.h"
#include "kiv/Alert.h"
#include "simulator/log/LogCapture.h"
#include "support/Frames.h"

namespace {

using namespace javaside;
using testing_support::PumpUntil;

// The kernel's thread id as text, the form in which the queue's log lines carry it; a
// std::thread::id could not be compared with them.
std::string Tid() {
    return std::to_string(gettid());
}

// Waits in real time for Java's thread; nothing here runs on engine time.
bool WaitFor(const std::function<bool()>& done) {
    return PumpUntil(done, 20);
}

// The alert on screen stays in the queue until it is dismissed, so one shown alert reads as shown
// 1, size 1. Both the size and the flag must be clear before a test may count on its next alert
// being shown at once.
bool Idle() {
    return Kiv::AlertQueueSize() == 0 && !Kiv::AlertShowing();
}

class Alerts : public ::testing::Test {
  protected:
    // Tests count AlertsShown and index AlertShown from zero, so Java's record has to start empty.
    void SetUp() override {
        AlertsManual();
        ASSERT_TRUE(Idle());
    }
    void TearDown() override {
        // A test must dismiss all it showed: an alert left on screen would hold back those of the
        // next test. The AlertsManual call after it undoes the automatic answering that some tests
        // switch on.
        EXPECT_TRUE(Idle());
        AlertsManual();
    }
};

TEST_F(Alerts, QueuedAlertsAreShownOneAtATimeInOrder) {
    Vop::ShowAlert("first", "one");
    Kiv::Alert::Show("second", "two", "ok", [] {});
    Vop::ShowAlert("third", "three", "a", {}, "b", {});
    EXPECT_EQ(AlertsShown(), 1);
    EXPECT_EQ(Kiv::AlertQueueSize(), 3u);
    const std::vector<std::vector<std::string>> expected = {
        {"first", "one"}, {"second", "two", "ok"}, {"third", "three", "a", "b"}};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(AlertShown(int(i)), expected[i]);
        ASSERT_TRUE(AnswerOnJavaThread(0));
        // The dismissal is handled on a Java thread, so the result is waited for. With three
        // alerts, the first answer leaves size 2 and 2 shown, the second size 1 and 3 shown, the
        // third size 0 and still 3 shown.
        ASSERT_TRUE(WaitFor([&] {
            return Kiv::AlertQueueSize() == expected.size() - 1 - i &&
                   AlertsShown() == int(std::min(i + 2, expected.size()));
        }));
        // Each dismissal releases exactly one more.
        EXPECT_EQ(AlertsShown(), int(std::min(i + 2, expected.size())));
    }
    // The loop waits for the size and the count, not for the showing flag, so that is awaited
    // here.
    ASSERT_TRUE(WaitFor(Idle));
    EXPECT_EQ(AlertsShown(), 3);
}

TEST_F(Alerts, OnlyTheButtonPressedRunsItsCallbackOnJavasThreadWithTheLockFree) {
    // Just 0 and 1 name a button here. The other indexes, up to both ends of the int range, must
    // run no callback and still dismiss the alert so that the next one appears.
    struct Case {
        int index;
        std::vector<int> ran;
    } cases[] = {{-1, {}}, {0, {0}}, {1, {1}}, {2, {}}, {INT_MIN, {}}, {INT_MAX, {}}};
    const std::thread::id mainThread = std::this_thread::get_id();
    for (const auto& c : cases) {
        // ran and threads are written on Java's thread and read on this one, so the mutex guards
        // both. The callbacks refer to these locals, so the alert has to be finished before the
        // iteration ends.
        std::mutex mutex;
        std::vector<int> ran;
        std::vector<std::thread::id> threads;
        std::atomic<bool> lockFree{false};
        auto button = [&](int i) {
            // i is copied because button's parameter is gone by the time the callback runs; the
            // rest is captured by reference.
            return [&, i] {
                // Another thread can take the alert lock while the callback runs.
                auto other = std::async(std::launch::async, [] { return Kiv::AlertQueueSize(); });
                // If the alert lock were held during the callback, the other thread would block in
                // AlertQueueSize and this wait would time out, leaving lockFree false.
                lockFree = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
                std::lock_guard<std::mutex> lock(mutex);
                ran.push_back(i);
                threads.push_back(std::this_thread::get_id());
            };
        };
        // Java's record grows across the cases, two alerts at a time. In the second case before is
        // 2, so "choose" has index 2 and "next" has index 3, which is before + 1.
        int before = AlertsShown();
        Vop::ShowAlert("choose", "pick one", "yes", button(0), "no", button(1));
        Vop::ShowAlert("next", "after");
        ASSERT_TRUE(AnswerOnJavaThread(c.index));
        ASSERT_TRUE(WaitFor([&] { return AlertsShown() == before + 2; })) << c.index;
        EXPECT_EQ(AlertShown(before + 1)[0], "next");
        {
            // No further wait is needed for the callback: it runs before the following alert is
            // shown, and that alert has already been seen.
            std::lock_guard<std::mutex> lock(mutex);
            EXPECT_EQ(ran, c.ran) << c.index;
            for (auto t : threads)
                EXPECT_NE(t, mainThread);
        }
        // lockFree is set inside a callback, so it says nothing in the cases where no button
        // matched.
        if (!c.ran.empty()) {
            EXPECT_TRUE(lockFree.load()) << c.index;
        }
        // AnswerHere dismisses on the calling thread, so the queue can be checked straight away
        // without waiting.
        ASSERT_TRUE(AnswerHere(0));
        ASSERT_TRUE(Idle());
    }
}

TEST_F(Alerts, ADismissalWithNothingQueuedIsLoggedAndLeavesTheQueueIdle) {
    host::LogCapture capture;
    CallVoid("voplib/KivAlert", "OnAlertCallBack", "(I)V", jint(3));
    std::string tid = Tid();
    // The whole log is compared to fix the order: the index, the entry line, the error, and then
    // the usual check for a next alert, which finds shown 0 and size 0 and returns.
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{
                                   " index:3",
                                   "Java_voplib_KivAlert_OnAlertCallBack " + tid,
                                   "Alert Call Back Error: No Callback Infos",
                                   "void Kiv::CheckAlert() " + tid,
                                   "void Kiv::CheckAlert() Return Not shown:0 size:0",
                               }));
    for (const auto& line : capture.lines())
        if (line.text == "Alert Call Back Error: No Callback Infos") {
            EXPECT_EQ(line.priority, host::kLogError);
        }
    EXPECT_TRUE(Idle());
    // The next alert is shown as usual.
    Vop::ShowAlert("after", "stray");
    EXPECT_EQ(AlertsShown(), 1);
    ASSERT_TRUE(AnswerHere(0));
}

TEST_F(Alerts, TheButtonCountPicksTheSignature) {
    Kiv::Alert::Callback none;
    struct Case {
        std::vector<std::string> buttons;
        std::vector<std::string> shown;  // what Java received after title and message
        int variant;
    } cases[] = {
        {{}, {}, 0},
        {{"1"}, {"1"}, 1},
        {{"1", "2"}, {"1", "2"}, 2},
        {{"1", "2", "3"}, {"1", "2", "3"}, 3},
        {{"1", "2", "3", "4"}, {"1", "2", "3", "4"}, 4},
        // More than four: the first four are shown.
        {{"1", "2", "3", "4", "5"}, {"1", "2", "3", "4"}, 4},
    };
    // Position in Java's record, which keeps growing over the cases, one alert per case.
    int i = 0;
    for (const auto& c : cases) {
        // The title has a three-byte and the message a four-byte UTF-8 character. JNI's modified
        // UTF-8 writes the latter as a surrogate pair, so plain bytes passed through unconverted
        // would not come back the same.
        Kiv::Alert::Info info{"T\xE2\x82\xAC", "m\xF0\x9F\x8E\xB2", {}};
        for (const auto& b : c.buttons)
            info.buttons.emplace_back(b, none);
        host::LogCapture capture;
        Kiv::QueueAlert(info);
        std::string tid = Tid();
        // The third line names the variant chosen, so five buttons must log ShowAlert4 just as
        // four do.
        EXPECT_EQ(capture.texts(),
                  (std::vector<std::string>{
                      "void Kiv::CheckAlert() " + tid,
                      info.title + " " + info.message + " void Kiv::CheckAlert()",
                      tid + " void Kiv::ShowAlert" + std::to_string(c.variant) + "(Alert::Info &)",
                      "void Kiv::CheckAlert() Return shown:1 size:1",
                  }));
        std::vector<std::string> shown = {info.title, info.message};
        shown.insert(shown.end(), c.shown.begin(), c.shown.end());
        EXPECT_EQ(AlertShown(i++), shown);
        // An answer of -1 presses no button but still empties the queue, so the next case is shown
        // at once and logs size 1 again.
        ASSERT_TRUE(AnswerHere(-1));
    }
}

TEST_F(Alerts, ShowWhileShowingOnlyQueues) {
    Vop::ShowAlert("a", "1");
    // Capturing starts after the first alert, so the log holds the second call alone: one alert
    // showing, two in the queue.
    host::LogCapture capture;
    Vop::ShowAlert("b", "2");
    std::string tid = Tid();
    EXPECT_EQ(capture.texts(),
              (std::vector<std::string>{"void Kiv::CheckAlert() " + tid,
                                        "void Kiv::CheckAlert() Return Not shown:1 size:2"}));
    EXPECT_EQ(AlertsShown(), 1);
    ASSERT_TRUE(AnswerHere(0));
    // The first answer dismissed "a" and brought up "b"; this one dismisses "b".
    ASSERT_TRUE(AnswerHere(0));
}

TEST_F(Alerts, AnyThreadMayShow) {
    // A native thread is attached to the JVM on first use and finds the app's classes.
    std::thread([] { Vop::ShowAlert("from", "a native thread"); }).join();
    // Joining the thread is enough: the alert is shown within the ShowAlert call, on the thread
    // that makes it.
    EXPECT_EQ(AlertsShown(), 1);
    EXPECT_EQ(AlertShown(0), (std::vector<std::string>{"from", "a native thread"}));
    ASSERT_TRUE(AnswerHere(0));
}

TEST_F(Alerts, ShowsFromSeveralThreadsWhileJavaDismissesEachExactlyOnce) {
    // Java answers every alert with button 0 at once, on its own thread.
    CallVoid("exshell/host/HostAlerts", "setAutoAnswer", "(IJ)V", jint(0), jlong(0));
    constexpr int kThreads = 4, kEach = 25;
    std::atomic<int> pressed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &pressed] {
            for (int i = 0; i < kEach; ++i)
                Vop::ShowAlert("t" + std::to_string(t) + "-" + std::to_string(i), "m", "ok",
                               [&pressed] { ++pressed; });
        });
    for (auto& t : threads)
        t.join();
    // The count reaches 100 while the last alert may still be in the queue, since a callback runs
    // before its dismissal is complete; Idle covers that rest.
    ASSERT_TRUE(WaitFor([&] { return pressed == kThreads * kEach && Idle(); }));
    ASSERT_EQ(AlertsShown(), kThreads * kEach);
    // Each shown once, and each thread's alerts in the order it showed them.
    std::vector<int> next(kThreads, 0);
    for (int i = 0; i < kThreads * kEach; ++i) {
        std::string title = AlertShown(i)[0];
        // For "t2-17" the digit at index 1 gives thread 2, which works while kThreads is at most
        // 10. next[2] must then be 17. Threads may interleave freely; just the order within a
        // thread is fixed.
        int t = title[1] - '0';
        EXPECT_EQ(title, "t" + std::to_string(t) + "-" + std::to_string(next[t]++));
    }
}

TEST_F(Alerts, ADismissalFromInsideTheShowCallReentersTheLock) {
    // Java answers inside ShowAlert, on the thread that showed the alert, holding the alert lock.
    CallVoid("exshell/host/HostAlerts", "setInlineAnswer", "(I)V", jint(1));
    // No mutex here, unlike in the tests with Java threads: all callbacks are expected on this
    // thread, and sameThread checks it for those made by record.
    std::vector<std::string> ran;
    const std::thread::id mainThread = std::this_thread::get_id();
    bool sameThread = true;
    auto record = [&](std::string what) {
        // what is copied because record's parameter ends when record returns, before the callback
        // is called.
        return [&, what] {
            ran.push_back(what);
            sameThread = sameThread && std::this_thread::get_id() == mainThread;
        };
    };
    Vop::ShowAlert("one", "m", "x", record("one-x"), "y", [&] {
        ran.push_back("one-y");
        // An alert queued from a callback comes after the current one.
        Vop::ShowAlert("late", "m", "x", record("late-x"), "y", record("late-y"));
    });
    Vop::ShowAlert("two", "m", "x", record("two-x"), "y", record("two-y"));
    // Java answers with index 1, so the second button's callback runs each time. "one" is answered
    // inside its own show call, its callback queues "late", and "late" is shown and answered
    // before "two" is queued.
    EXPECT_EQ(ran, (std::vector<std::string>{"one-y", "late-y", "two-y"}));
    EXPECT_TRUE(sameThread);
    EXPECT_EQ(AlertsShown(), 3);
    EXPECT_TRUE(Idle());
}

}  // namespace
