// The host program's screenshot and window options, run as a child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/image/Texture.h"
#include "platform/core/Ref.h"
#include "platform/files/Files.h"
#include "platform/image/ImageLoader.h"
#include "simulator/render/Frame.h"
#include "support/Frames.h"
#include "support/Process.h"
#include "support/TestSupport.h"

namespace {

using testing_support::ChildProcess;
using testing_support::Count;
using testing_support::ExshellPath;
using testing_support::RunProcess;
using testing_support::WaitUntil;

// A 4 by 4 PNG picture of one colour.
std::string Png(host::Color4 c) {
    host::Frame f;
    f.reset(4, 4, c);
    testing_support::TempDir dir;
    std::string why;
    EXPECT_TRUE(host::WritePng(f, dir.path() + "p.png", &why)) << why;
    return dir.read("p.png");
}

// The picture of a PNG file (null when it cannot be read), and its centre pixel.
host::RefPtr<host::Texture> ReadPng(const std::string& path) {
    host::Files::Get().setPackageRoot("");
    // Without this, a picture loaded earlier from the same path could come back in place of the
    // file's present content. The second clearing leaves nothing behind for later loads, while t
    // keeps its own reference.
    host::ImageLoader::Get().clearCache();
    host::RefPtr<host::Texture> t(host::ImageLoader::Get().load(path));
    host::ImageLoader::Get().clearCache();
    return t;
}

host::Color4 Centre(const host::Texture& t) {
    // Pixels are four bytes each, row after row. For 320 by 180 the centre is row 90, column 160:
    // (90 * 320 + 160) * 4 = 115840. The texture must not be empty.
    const uint8_t* p = &t.pixels()[(static_cast<size_t>(t.height() / 2) * t.width() + t.width() / 2) * 4];
    return host::Color4{p[0], p[1], p[2], p[3]};
}

// Alpha is left out of the comparison.
bool Same(host::Color4 a, host::Color4 b) {
    return a.r == b.r && a.g == b.g && a.b == b.b;
}

// The fixture paints the splash and the page with these and the tests compare against them, so one
// centre pixel tells which of the two is on screen.
const host::Color4 kSplash{255, 0, 0, 255}, kPage{0, 0, 255, 255};

// An app package whose start fails at its first step (it has no init/init.json): one second of
// splash, then the loading page with the error line.
class ScreenCommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The delay of 1 puts the change from splash to page at one second of game time; the
        // screenshot times 0.25 and 1.5 lie on either side of it.
        app.write("init/flash.json", R"({"flashes": ["splash.png"], "delay": 1,
                                         "loading": {"text": "Loading...", "error": "E"}})");
        app.write("init/splash.png", Png(kSplash));
        app.write("init/loading_page.png", Png(kPage));
    }
    // Puts the shared arguments first and the test's own after them. The size 320x180 is relied on
    // by the picture checks, the awaited log line, the window geometry and the click position.
    std::vector<std::string> Run(std::vector<std::string> more) {
        std::vector<std::string> args = {"run", app.path(), "--data", data.path(), "--frame-size", "320x180"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    testing_support::TempDir app, data, out;
};

TEST_F(ScreenCommandTest, ScreenshotsShowTheScreenAtTheirGameTime) {
    // The times are out of order, and 9 lies past the two-second run, so that request must be
    // reported and leave no file.
    auto r = RunProcess(ExshellPath(),
                        Run({"--fast", "--seconds", "2", "--screenshot-at", "1.5:" + out.path() + "page.png",
                             "--screenshot-at", "0.25:" + out.path() + "splash.png", "--screenshot-on-exit",
                             out.path() + "exit.png", "--screenshot-at", "9:" + out.path() + "never.png"}),
                        60);
    EXPECT_EQ(r.exitCode, 124) << r.err;
    const struct {
        const char* file;
        host::Color4 centre;
    } shots[] = {{"splash.png", kSplash}, {"page.png", kPage}, {"exit.png", kPage}};
    for (const auto& shot : shots) {
        SCOPED_TRACE(shot.file);
        EXPECT_NE(r.err.find(std::string("exshell run: screenshot ") + out.path() + shot.file + "\n"),
                  std::string::npos)
            << r.err;
        host::RefPtr<host::Texture> t = ReadPng(out.path() + shot.file);
        // The checks below dereference t, so a missing picture has to end the test here.
        ASSERT_TRUE(t);
        EXPECT_EQ(t->width(), 320);
        EXPECT_EQ(t->height(), 180);
        EXPECT_TRUE(Same(Centre(*t.get()), shot.centre));
    }
    // The splash was taken before the page, although given after it.
    EXPECT_LT(r.err.find("splash.png\n"), r.err.find("page.png\n"));
    EXPECT_NE(r.err.find("exshell run: no screenshot " + out.path() +
                         "never.png: the run ended at 2.00 s, before 9 s\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(access((out.path() + "never.png").c_str(), F_OK), 0);
}

TEST_F(ScreenCommandTest, BadScreenshotOptions) {
    // The value has the form S:FILE. The rows leave out the value, the colon or the file, or give
    // a time that is no number or is negative.
    const std::vector<std::vector<std::string>> usage = {
        {"--screenshot-at"},
        {"--screenshot-at", "1"},
        {"--screenshot-at", "soon:a.png"},
        {"--screenshot-at", "-1:a.png"},
        {"--screenshot-at", "1:"},
        {"--screenshot-on-exit"},
        {"--screenshot-on-exit", ""},
    };
    for (const auto& args : usage) {
        auto r = RunProcess(ExshellPath(), Run(args), 30);
        EXPECT_EQ(r.exitCode, 2) << args.back() << "\n" << r.err;
    }
    // A picture that cannot be written fails the run.
    auto r = RunProcess(
        ExshellPath(),
        Run({"--fast", "--seconds", "0.5", "--screenshot-on-exit", out.path() + "no/such/x.png"}), 60);
    // The failed picture outweighs the time limit: 1 comes back where a run that reached --seconds
    // gives 124.
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("exshell run: screenshot failed: cannot write '" + out.path() + "no/such/x.png'\n"),
              std::string::npos)
        << r.err;
    auto help = RunProcess(ExshellPath(), {"run", "--help"});
    EXPECT_NE(help.out.find("--screenshot-at S:FILE.png"), std::string::npos);
    EXPECT_NE(help.out.find("--window"), std::string::npos);
}

// Tells whether an executable of that name lies in a PATH folder. In "/bin::/usr/bin" the entries
// tried are characters 0 to 4 and 6 to 14; the empty one at 5 is skipped because end equals start.
// An unset PATH gives false after one such empty round.
bool OnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (end > start && access(candidate.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// SDL_VIDEODRIVER goes too, since it can name a driver that needs no display.
void NoDisplay() {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("SDL_VIDEODRIVER");
}

TEST_F(ScreenCommandTest, WithoutADisplayTheWindowIsRefused) {
    testing_support::TempDir logs;
    ChildProcess run(ExshellPath(), Run({"--window", "--fast", "--seconds", "1"}), logs.path() + "err",
                     NoDisplay);
    EXPECT_EQ(run.wait(30), 1) << logs.read("err");
    EXPECT_NE(logs.read("err").find("exshell run: no display to open a window on ("), std::string::npos)
        << logs.read("err");
}

// The X server of the test: a virtual one on a display it picks itself.
class VirtualDisplay {
  public:
    // Starts Xvfb and waits for its display number. On false *why is set, and a server already
    // forked is still ended by the destructor.
    bool start(std::string* why) {
        int fds[2];
        if (pipe(fds) != 0) {
            *why = "no pipe";
            return false;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0), dup2(null, 1), dup2(null, 2);
            // The pipe's write end stays open across exec, and -displayfd makes Xvfb pick a free
            // display and write its number there.
            std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp",
                   static_cast<char*>(nullptr));
            // Reached only if exec failed. _exit skips the exit handlers and stdio buffers copied
            // from the test process; the pipe closes with the child, so the parent sees the end.
            _exit(127);
        }
        // The parent must drop its copy of the write end, or read would not report the end of the
        // pipe when the server dies.
        close(fds[1]);
        // The server writes its display number once it accepts clients.
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        // The number may come in pieces, so it is read up to the newline; a line of 99 becomes the
        // name :99. Each wait is limited to ten seconds.
        while (number.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
            char buf[32];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0)
                break;
            number.append(buf, static_cast<size_t>(n));
        }
        close(fds[0]);
        if (number.find('\n') == std::string::npos) {
            *why = "the virtual display did not start";
            return false;
        }
        name_ = ":" + number.substr(0, number.find('\n'));
        return true;
    }
    ~VirtualDisplay() {
        // The guard matters: kill with -1, the value before start and after a failed fork, would
        // signal every process the user may signal.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& name() const { return name_; }

  private:
    pid_t pid_ = -1;
    std::string name_;
};

TEST_F(ScreenCommandTest, TheWindowShowsTheGameAndAClickIsATap) {
    for (const char* program : {"Xvfb", "xdotool"}) {
        if (!OnPath(program)) {
            std::printf("skipped: %s is not installed (Debian packages xvfb and xdotool)\n", program);
            GTEST_SKIP() << program << " is not installed";
        }
    }
    VirtualDisplay display;
    std::string why;
    ASSERT_TRUE(display.start(&why)) << why;
    const std::string displayName = display.name();
    auto onDisplay = [displayName] {
        setenv("DISPLAY", displayName.c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("SDL_VIDEODRIVER");
        // The test reads the run's log lines, which a quiet test environment would switch off.
        unsetenv("EXSHELL_LOG_QUIET");
    };
    testing_support::TempDir logs;
    // Real time: the test talks to the window while the game runs; --seconds only caps it.
    ChildProcess run(ExshellPath(),
                     Run({"--window", "--seconds", "60", "--screenshot-on-exit", out.path() + "exit.png"}),
                     logs.path() + "err", onDisplay);
    // The count of this line serves as the signal below: 1 once the loading page is up, 2 after
    // its restart.
    const std::string started = "V/PXPXHH: ---- frame size 320.00 180.00\n";
    ASSERT_TRUE(WaitUntil([&] { return Count(logs.read("err"), started) == 1; }, 30)) << logs.read("err");

    // The window of the frame size, found by its title.
    // Through env, so that the display given wins over one the test's own environment names.
    auto xdotool = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"DISPLAY=" + displayName, "xdotool"});
        return RunProcess("/usr/bin/env", args, 20);
    };
    // --sync makes xdotool wait until a window with exactly this title exists.
    auto found = xdotool({"search", "--sync", "^ExShell$"});
    ASSERT_EQ(found.exitCode, 0) << found.err;
    const std::string window = found.out.substr(0, found.out.find('\n'));
    auto geometry = xdotool({"getwindowgeometry", window});
    EXPECT_NE(geometry.out.find("Geometry: 320x180"), std::string::npos) << geometry.out;

    // Clicks before the start has failed do nothing; the first one after it restarts the
    // loading page.
    bool restarted = WaitUntil(
        [&] {
            // With --window the position is relative to the window, so 160, 90 is its centre. A
            // click may come too early, so each round clicks once, waits briefly for the second
            // log line and otherwise clicks again.
            xdotool({"mousemove", "--window", window, "160", "90", "click", "1"});
            return WaitUntil([&] { return Count(logs.read("err"), started) == 2; }, 1);
        },
        30);
    EXPECT_TRUE(restarted) << logs.read("err");

    // The exit picture is written as the run ends, so it is read only after stop() has returned.
    EXPECT_EQ(run.stop(), 0) << logs.read("err");
    host::RefPtr<host::Texture> shot = ReadPng(out.path() + "exit.png");
    ASSERT_TRUE(shot) << logs.read("err");
    EXPECT_TRUE(Same(Centre(*shot.get()), kPage));
}

}  // namespace
