// The demo's whole path (boot, update from a loopback content server, bridge, game socket, SDK,
// exit) in a process that leaves through the normal exit path: the exit handlers and static
// destructors run beside the JVM and the engine's threads, and in the sanitizer builds the leak
// checker reports at the end. The runs of the other tests leave through a fast exit, where no leak
// check happens.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "DemoSite.h"

#if defined(__SANITIZE_ADDRESS__)
#define EXSHELL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define EXSHELL_TEST_ASAN 1
#endif
#endif

namespace {

#if EXSHELL_TEST_ASAN
// ASan prints its exit statistics from an exit handler, after the leak check: the line shows that
// the child left through the normal exit path, so the leak check did run. The child inherits this
// process's environment, which is set before any server thread of the test starts.
class AsanExitStats {
  public:
    AsanExitStats() {
        const char* options = std::getenv("ASAN_OPTIONS");
        had_ = options != nullptr;
        saved_ = had_ ? options : "";
        setenv("ASAN_OPTIONS", (saved_.empty() ? std::string() : saved_ + ":").append("atexit=1").c_str(), 1);
    }
    ~AsanExitStats() {
        if (had_) {
            setenv("ASAN_OPTIONS", saved_.c_str(), 1);
        } else {
            unsetenv("ASAN_OPTIONS");
        }
    }

  private:
    bool had_;
    std::string saved_;
};
#endif

TEST(DemoExit, LeavesThroughTheNormalExitPathWithNothingLeaked) {
#if EXSHELL_TEST_ASAN
    AsanExitStats stats;
#endif
    demo_test::DemoSite site;
    ASSERT_NO_FATAL_FAILURE(site.prepare());
    auto r = site.run({"EXSHELL_NORMAL_EXIT=1"});
    const std::string& log = r.err;
    // A leak report or a crash in the static destructors makes the exit status non-zero.
    EXPECT_EQ(r.exitCode, 0) << log;
    for (const char* line : {
             "V/PXPXHH-lua: demo: resource check ok\n",
#if EXSHELL_HAVE_GAMESERVER
                 "V/PXPXHH-lua: demo: game server answered hello, server\n",
#endif
                 "V/PXPXHH-lua: demo: SDK answered 42\n", "V/PXPXHH-lua: demo: done\n",
         }) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
#if EXSHELL_TEST_ASAN
    EXPECT_NE(log.find("AddressSanitizer exit stats"), std::string::npos) << "no normal exit\n" << log;
#endif
    for (const char* report :
         {"ERROR: LeakSanitizer", "ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error:"})
        EXPECT_EQ(log.find(report), std::string::npos) << report << "\n" << log;
}

}  // namespace
