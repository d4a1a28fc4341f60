// The demo's whole path (boot, update from a loopback content server, bridge, game socket, SDK,
// exit) in a process that leaves through the normal exit path: the exit handlers and static
// destructors run beside the JVM and the engine's threads, and in the sanitizer builds the leak
// checker reports at the end. The runs of the other tests leave through a fast exit, where no leak
// check happens.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "exshell/ContentServer.h"
#include "exshell/FileIo.h"
#include "exshell/Publisher.h"
#include "support/Process.h"
#include "support/TestSupport.h"

#if EXSHELL_HAVE_GAMESERVER
#include "GameServer.h"
#endif

#if defined(__SANITIZE_ADDRESS__)
#define EXSHELL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define EXSHELL_TEST_ASAN 1
#endif
#endif

namespace fs = std::filesystem;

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
    testing_support::TempDir work;
    const std::string demo = testing_support::SourceDir() + "/examples/demo/";
    exshell::ContentServer content;
    std::string error;
    fs::create_directories(work.path() + "public");
    int port = content.start(work.path() + "public", "127.0.0.1", 0, nullptr, &error);
    ASSERT_GT(port, 0) << error;
    const std::string url = "http://127.0.0.1:" + std::to_string(port);

    exshell::PublishOptions options;
    options.projectFile = demo + "content/content.json";
    options.outDir = work.path() + "public";
    options.url = url;
    exshell::PublishReport report;
    ASSERT_TRUE(exshell::Publish(options, &report)) << report.error;

    fs::copy(demo + "app", work.path() + "app", fs::copy_options::recursive);
    std::string init;
    ASSERT_TRUE(exshell::ReadWholeFile(work.path() + "app/init/init.json", &init));
    const std::string published = "http://127.0.0.1:8080";
    size_t at = init.find(published);
    ASSERT_NE(at, std::string::npos);
    work.write("app/init/init.json", init.replace(at, published.size(), url));

#if EXSHELL_HAVE_GAMESERVER
    gameserver::GameServer server(gameserver::Options{});
    ASSERT_TRUE(server.start()) << server.errorText();
    work.write("app/ex/server.lua", "return \"" + server.address() + "\"\n");
#endif

    auto r = testing_support::RunProcess(testing_support::ExshellPath(),
                                         {"run", work.path() + "app", "--data", work.path() + "data",
                                          "--fast", "--seconds", "120", "--device-id", "demo-device"},
                                         90, {"EXSHELL_NORMAL_EXIT=1"});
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
