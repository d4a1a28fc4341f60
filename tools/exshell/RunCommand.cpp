#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "exshell/Cli.h"
#include "exshell/FileIo.h"
#include "exshell/Screen.h"
#include "kiv/Json.h"
#include "platform/core/Clock.h"
#include "platform/core/FrameLoop.h"
#include "platform/files/Files.h"
#include "platform/scene/Application.h"
#include "platform/scene/GlView.h"
#include "platform/scene/Touch.h"

#if EXSHELL_HAVE_LAUNCHER
#include "platform/launcher/JvmLauncher.h"
#endif

namespace fs = std::filesystem;

namespace exshell {

namespace {

const char kHelp[] =
    "usage: exshell run APP_DIR [OPTIONS]\n"
    "\n"
    "Boots the app package in APP_DIR as a device would: starts the JVM with the app's Java side,\n"
    "which loads the core library; sets the frame size; launches; then drives the frame loop at\n"
    "60 frames a second until the game leaves. APP_DIR holds init/init.json, init/flash.json, the\n"
    "pictures under init/ and the scripts (ex/main.lua under APP_DIR/lua/, or from the content\n"
    "server when \"lua_hot\" is on).\n"
    "\n"
    "  --frame-size WxH   frame size in pixels (default 1280x720)\n"
    "  --data DIR         the writable path (default $XDG_DATA_HOME/exshell/NAME, else\n"
    "                     ~/.local/share/exshell/NAME, NAME being APP_DIR's folder name)\n"
    "  --fast             virtual time: frames of 1/60 s as fast as possible (each takes at\n"
    "                     least 0.2 ms, about 80 times real speed, so servers can answer)\n"
    "  --seconds S        stop after S seconds of game time (exit status 124)\n"
    "  --tap-at S         tap the screen centre at game time S (repeatable)\n"
    "  --device-id ID     the device identifier the Java side reports\n";

const char kHelpEnd[] =
    "\n"
    "While it runs, lines on standard input control it: 'background' and 'foreground' send the\n"
    "app there, 'tap' taps the screen centre, 'quit' ends it. SIGUSR1 (kill -USR1 PID) switches\n"
    "between background and foreground (SIGUSR2 belongs to the JVM); Ctrl-C or SIGTERM ends it.\n"
    "\n"
    "Log lines of the system log go to standard error as 'V/TAG: text', the engine's own lines as\n"
    "'[engine] text'.\n"
    "\n"
    "Exit status: 0 when the game leaves (or on Ctrl-C), 124 when --seconds ran out, 1 when\n"
    "APP_DIR is not a folder or the JVM cannot start (or --window finds no display, or a\n"
    "screenshot cannot be written), 2 for bad usage.\n";

// Requests from signal handlers and the input thread, taken by the main thread after each frame.
std::atomic<int> g_stopSignal{0};
std::atomic<int> g_background{0};  // +1 background, -1 foreground, 2 switch
std::atomic<int> g_taps{0};
std::atomic<bool> g_quit{false};

void OnSignal(int sig) {
    if (sig == SIGUSR1) {
        g_background.store(2);
    } else {
        g_stopSignal.store(sig);
    }
}

void ReadCommands() {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "background") {
            g_background.store(1);
        } else if (line == "foreground") {
            g_background.store(-1);
        } else if (line == "tap") {
            g_taps.fetch_add(1);
        } else if (line == "quit") {
            g_quit.store(true);
        } else if (!line.empty()) {
            std::fprintf(stderr, "exshell run: unknown command '%s' (background, foreground, tap, quit)\n",
                         line.c_str());
        }
    }
}

std::string DefaultDataDir(const std::string& appDir) {
    // The folder's own name, also for "." and "..", which would otherwise name the shared folder
    // or the one above it.
    fs::path folder = fs::absolute(appDir).lexically_normal();
    if (folder.filename().empty())
        folder = folder.parent_path();
    std::string name = folder.filename().string();
    if (name.empty())
        name = "app";
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
        return std::string(xdg) + "/exshell/" + name;
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.local/share/exshell/" + name;
    return ".exshell-data/" + name;
}

bool ParseFrameSize(const std::string& text, float* w, float* h) {
    size_t x = text.find('x');
    if (x == std::string::npos)
        return false;
    long a = 0, b = 0;
    if (!ParseInt(text.substr(0, x), &a) || !ParseInt(text.substr(x + 1), &b))
        return false;
    if (a <= 0 || b <= 0 || a > 16384 || b > 16384)
        return false;
    *w = static_cast<float>(a);
    *h = static_cast<float>(b);
    return true;
}

}  // namespace

// The device says nothing about a broken configuration file (the player sees error 1, or no
// splash), so the host program names the slip before the boot starts.
void WarnAboutConfiguration(const std::string& appDir) {
    const struct {
        const char* name;
        const char* effect;
    } files[] = {
        {"init/init.json", "the start will fail with error 1"},
        {"init/flash.json", "the defaults are used"},
    };
    for (const auto& f : files) {
        const fs::path path = fs::path(appDir) / f.name;
        std::error_code ec;
        if (!fs::exists(path, ec)) {
            if (std::string(f.name) == "init/init.json")
                std::fprintf(stderr, "exshell run: warning: %s is missing; %s\n", f.name, f.effect);
            continue;
        }
        std::string text;
        if (!ReadWholeFile(path.string(), &text))
            continue;
        rapidjson::Document doc;
        Kiv::ParseJson(&doc, text.c_str(), text.size());
        if (doc.HasParseError()) {
            std::fprintf(stderr, "exshell run: warning: %s is not JSON: %s (at byte %zu); %s\n", f.name,
                         rapidjson::GetParseError_En(doc.GetParseError()), doc.GetErrorOffset(), f.effect);
        } else if (!doc.IsObject()) {
            std::fprintf(stderr, "exshell run: warning: %s is not a JSON object; %s\n", f.name, f.effect);
        }
    }
}

namespace {

// What the command line asked for.
struct RunOptions {
    std::string appDir, dataDir, deviceId;
    bool fast = false, haveDeviceId = false;
    double seconds = -1;
    std::vector<double> taps;
    ScreenOptions screen;
    float width = 1280, height = 720;
};

// False when the command ends here (help, bad usage), with its exit status in `*status`.
bool ParseRunArgs(const std::vector<std::string>& args, RunOptions* o, int* status) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= args.size())
                return false;
            *out = args[++i];
            return true;
        };
        std::string v;
        if (IsHelp(a)) {
            std::fputs(kHelp, stdout);
            std::fputs(kScreenHelp, stdout);
            std::fputs(kHelpEnd, stdout);
            *status = kExitOk;
            return false;
        } else if (a == "--fast") {
            o->fast = true;
        } else if (a == "--frame-size" || a == "--data" || a == "--seconds" || a == "--tap-at" ||
                   a == "--device-id") {
            if (!value(&v)) {
                *status = UsageError("run", a + " needs a value");
                return false;
            }
            if (a == "--frame-size") {
                if (!ParseFrameSize(v, &o->width, &o->height)) {
                    *status = UsageError("run", "bad frame size '" + v + "' (WxH)");
                    return false;
                }
            } else if (a == "--data") {
                o->dataDir = v;
            } else if (a == "--device-id") {
                o->deviceId = v;
                o->haveDeviceId = true;
            } else {
                double s = 0;
                if (!ParseNumber(v, &s) || s < 0) {
                    *status = UsageError("run", "bad number of seconds '" + v + "'");
                    return false;
                }
                if (a == "--seconds") {
                    o->seconds = s;
                } else {
                    o->taps.push_back(s);
                }
            }
        } else if (std::string bad; ParseScreenOption(args, &i, &o->screen, &bad)) {
            if (!bad.empty()) {
                *status = UsageError("run", bad);
                return false;
            }
        } else if (a.size() > 1 && a[0] == '-') {
            *status = UsageError("run", "unknown option '" + a + "'");
            return false;
        } else if (o->appDir.empty()) {
            o->appDir = a;
        } else {
            *status = UsageError("run", "more than one app folder given");
            return false;
        }
    }
    if (o->appDir.empty()) {
        *status = UsageError("run", "no app folder given");
        return false;
    }
    return true;
}

// Checks the app folder, creates the data folder and points the file utilities at both. Returns
// why the run cannot go on, or "".
std::string PrepareFolders(RunOptions* o) {
    std::error_code ec;
    if (!fs::is_directory(o->appDir, ec))
        return "'" + o->appDir + "' is not a folder";
    if (o->dataDir.empty())
        o->dataDir = DefaultDataDir(o->appDir);
    fs::create_directories(o->dataDir, ec);
    if (!fs::is_directory(o->dataDir, ec))
        return "cannot create the data folder '" + o->dataDir + "'";

    WarnAboutConfiguration(o->appDir);
    host::Files::Get().setPackageRoot(fs::absolute(o->appDir).lexically_normal().string());
    host::Files::Get().setWritablePath(fs::absolute(o->dataDir).lexically_normal().string());
    return "";
}

// Starts the JVM, which loads the core library as a device's activity does. Returns why it could
// not, or "".
std::string StartJava(const RunOptions& o) {
#if EXSHELL_HAVE_LAUNCHER
    host::JvmOptions jvm;
    if (o.haveDeviceId)
        jvm.extraOptions.push_back("-Dexshell.deviceId=" + o.deviceId);
    if (!host::StartJvm(jvm))
        return "the JVM could not be started";
    return "";
#else
    (void)o;
    return "this build has no JVM launcher";
#endif
}

void ListenForControl() {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGUSR1})
        sigaction(sig, &sa, nullptr);
    std::thread(ReadCommands).detach();
}

// The main thread's work after every frame: carries out the control requests and the scheduled
// taps, hands the frame to the screen and ends the loop when the game time is up.
class AfterFrame {
  public:
    AfterFrame(const RunOptions& o, host::Application* app, Screen* screen, double start)
        : o_(o), app_(app), screen_(screen), start_(start), taps_(o.taps) {
        std::sort(taps_.begin(), taps_.end());
    }

    void operator()() {
        host::FrameLoop& loop = host::FrameLoop::Get();
        const double t = host::Clock::Get().now() - start_;
        if (g_stopSignal.load() != 0 || g_quit.load())
            loop.quit();
        int bg = g_background.exchange(0);
        if (bg == 2)
            bg = loop.isAnimating() ? 1 : -1;
        if (bg > 0) {
            std::fprintf(stderr, "exshell run: entering the background\n");
            app_->onEnteredBackground();
        } else if (bg < 0) {
            std::fprintf(stderr, "exshell run: entering the foreground\n");
            app_->onEnteringForeground();
        }
        int tapsNow = g_taps.exchange(0);
        while (nextTap_ < taps_.size() && taps_[nextTap_] <= t) {
            ++tapsNow;
            ++nextTap_;
        }
        for (; tapsNow > 0; --tapsNow) {
            host::Size design = host::GlView::Get().designResolution();
            host::EventDispatcher::Get().tap(host::Vec2{design.width / 2, design.height / 2});
        }
        screen_->afterFrame(app_, t);
        if (o_.seconds >= 0 && t >= o_.seconds) {
            timedOut_ = true;
            loop.quit();
        }
    }

    bool timedOut() const { return timedOut_; }

  private:
    const RunOptions& o_;
    host::Application* app_;
    Screen* screen_;
    double start_;
    std::vector<double> taps_;  // game times, sorted
    size_t nextTap_ = 0;
    bool timedOut_ = false;
};

void DriveFrames(bool fast, AfterFrame* afterFrame) {
    host::FrameLoop& loop = host::FrameLoop::Get();
    if (fast) {
        // Servers and downloads still answer in real time: a short real pause per frame keeps
        // game-time time-outs (the game connection's watchdog) from firing before they could.
        while (!loop.quitRequested()) {
            loop.frame(1.0f / 60);
            (*afterFrame)();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    } else {
        loop.runRealTime(60, {}, [afterFrame] { (*afterFrame)(); });
    }
}

}  // namespace

int RunCommand(const std::vector<std::string>& args) {
    RunOptions o;
    if (int status = 0; !ParseRunArgs(args, &o, &status))
        return status;
    if (std::string why = PrepareFolders(&o); !why.empty())
        return Failure("run", why);

    // The window and the font are checked before the JVM starts, so a failure ends the run cleanly.
    host::GlView::Get().setFrameSize(o.width, o.height);
    Screen screen(o.screen);
    if (std::string why; !screen.start(&why))
        return Failure("run", why);
    if (std::string why = StartJava(o); !why.empty())
        return Failure("run", why);
    host::Application* app = host::Application::Get();
    if (!app)
        return Failure("run", "the core library created no application object");

    ListenForControl();
    host::GlView::Get().setFrameSize(o.width, o.height);
    app->initContextAttributes();
    app->onLaunched();

    const double start = host::Clock::Get().now();
    AfterFrame afterFrame(o, app, &screen, start);
    DriveFrames(o.fast, &afterFrame);
    const bool timedOut = afterFrame.timedOut();
    if (timedOut)
        std::fprintf(stderr, "exshell run: stopped after %g seconds of game time\n", o.seconds);
    const bool shotsWritten = screen.finish(host::Clock::Get().now() - start);
    std::fflush(stdout);
    std::fflush(stderr);
    // The JVM and the engine's threads are still up; leaving without static destruction is how a
    // device's process ends too.
    if (!shotsWritten)
        std::_Exit(kExitFailure);
    std::_Exit(timedOut && g_stopSignal.load() == 0 && !g_quit.load() ? 124 : kExitOk);
}

}  // namespace exshell
