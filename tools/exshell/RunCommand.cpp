#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "exshell/CheckCommand.h"
#include "exshell/Cli.h"
#include "exshell/FileIo.h"
#include "exshell/RunWatch.h"
#include "exshell/Screen.h"
#include "host/log/LogFilter.h"
#include "kiv/kiv_socket.h"
#include "platform/core/Clock.h"
#include "platform/core/FrameLoop.h"
#include "platform/files/Files.h"
#include "platform/http/HttpClient.h"
#include "platform/image/ImageLoader.h"
#include "platform/scene/Application.h"
#include "platform/scene/GlView.h"
#include "platform/scene/Touch.h"
#include "simulator/jni/HostAppGlue.h"

#if EXSHELL_HAVE_LAUNCHER
#include "simulator/launcher/JvmLauncher.h"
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
    "  --data DIR         the writable path (default $XDG_DATA_HOME/exshell/NAME-HASH, else\n"
    "                     ~/.local/share/exshell/NAME-HASH, NAME being APP_DIR's folder name\n"
    "                     and HASH one of its absolute path); locked for the run\n"
    "  --fresh            empty the data folder first\n"
    "  --fast             virtual time: frames of 1/60 s as fast as possible (while a socket\n"
    "                     is open each takes at least 0.2 ms, so servers can answer); no\n"
    "                     game time passes while a download, an image load or an answer of\n"
    "                     the Java stand-ins is pending (their delays are game time)\n"
    "  --real-seconds S   with --fast, stop after S seconds of real time (default 60, status 5)\n"
    "  --seconds S        stop after S seconds of game time (exit status 124)\n"
    "  --until-started    stop once the start's outcome is known: 0 the main script ran, 3 a\n"
    "                     start step failed, 4 the main script raised an error, 6 the main\n"
    "                     script ran after the new script package was rolled back\n"
    "  --events FILE      one JSON object per line for what happened ('-': standard output)\n"
    "  --log SPEC         log filters, as 'TAG:P *:P' with P one of V D I W E F S (repeatable;\n"
    "                     EXSHELL_LOG holds the same for child processes)\n"
    "  --tap-at S         tap the screen centre at game time S (repeatable)\n"
    "  --device-id ID     the device identifier the Java side reports\n"
    "  --ca-file FILE     trust the CAs of this PEM bundle for HTTPS instead of the system's\n";

const char kHelpEnd[] =
    "\n"
    "While it runs, lines on standard input control it: 'background' and 'foreground' send the\n"
    "app there, 'tap' taps the screen centre, 'quit' ends it. SIGUSR1 (kill -USR1 PID) switches\n"
    "between background and foreground (SIGUSR2 belongs to the JVM); Ctrl-C or SIGTERM ends it.\n"
    "\n"
    "Log lines of the system log go to standard error as 'V/TAG: text', the engine's own lines as\n"
    "'[engine] text'.\n"
    "\n"
    "Exit status: 0 when the game leaves (or on Ctrl-C, or --until-started saw the main script\n"
    "run), 124 when --seconds ran out, 1 when APP_DIR is not a folder, the data folder is in use\n"
    "or the JVM cannot start (or --window finds no display, or a screenshot cannot be written),\n"
    "2 for bad usage, 3, 4 and 6 for --until-started, 5 when --real-seconds ran out.\n";

// Requests from signal handlers, taken by the main thread after each frame.
std::atomic<int> g_stopSignal{0};
std::atomic<bool> g_switch{false};  // SIGUSR1: background when animating, else foreground
std::atomic<bool> g_quit{false};    // a 'quit' line is queued; ends the waits for a transfer

// The lines of standard input, in the order they came; the main thread carries out all that have
// come after each frame. A queue, not a slot: 'background' then 'foreground' must do both.
enum class Control { kBackground, kForeground, kTap, kQuit };
std::mutex g_controlMutex;
std::vector<Control> g_controls;  // guarded by g_controlMutex

void Queue(Control c) {
    std::lock_guard<std::mutex> lock(g_controlMutex);
    g_controls.push_back(c);
}

std::vector<Control> TakeControls() {
    std::lock_guard<std::mutex> lock(g_controlMutex);
    return std::exchange(g_controls, {});
}

void OnSignal(int sig) {
    if (sig == SIGUSR1) {
        g_switch.store(true);
    } else {
        g_stopSignal.store(sig);
    }
}

void ReadCommands() {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "background") {
            Queue(Control::kBackground);
        } else if (line == "foreground") {
            Queue(Control::kForeground);
        } else if (line == "tap") {
            Queue(Control::kTap);
        } else if (line == "quit") {
            // Queued before the flag is set, so whoever sees the flag finds the line in the queue.
            Queue(Control::kQuit);
            g_quit.store(true);
        } else if (!line.empty()) {
            std::fprintf(stderr, "exshell run: unknown command '%s' (background, foreground, tap, quit)\n",
                         line.c_str());
        }
    }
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

// Why init/init.json cannot serve the start, as the warning said it; the reason line of a failed
// first step.
std::string g_configurationReason;

}  // namespace

// The device says nothing about a slip in its configuration (the player sees error 1, no splash,
// or an update that never happens), so the host program names each finding of `exshell check`
// before the boot starts.
void WarnAboutConfiguration(const std::string& appDir) {
    for (const CheckFinding& f : CheckApp(appDir)) {
        std::fprintf(stderr, "exshell run: warning: %s\n", FindingLine(f).c_str());
        if (f.stopsStart && g_configurationReason.empty())
            g_configurationReason = f.file + " " + f.problem;
    }
}

namespace {

// A bundle the HTTP client can open: found out here, so that a typo is not taken for a server
// whose certificate is not trusted.
bool ReadableCaFile(const std::string& path, std::string* why) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        *why = "--ca-file '" + path + "' is a folder, not a PEM file";
        return false;
    }
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *why = "cannot read the --ca-file '" + path + "': " + std::generic_category().message(errno);
        return false;
    }
    std::fclose(f);
    return true;
}

// What the command line asked for.
struct RunOptions {
    std::string appDir, dataDir, deviceId, eventsTo, caFile;
    bool fast = false, haveDeviceId = false, untilStarted = false, fresh = false;
    double seconds = -1;
    double realSeconds = 60;
    std::vector<double> taps;
    ScreenOptions screen;
    float width = 1280, height = 720;
};

// Takes the value `v` of the option `a` into `o`. False with the reason when it is malformed.
bool TakeRunValue(const std::string& a, const std::string& v, RunOptions* o, std::string* why) {
    if (a == "--frame-size") {
        if (!ParseFrameSize(v, &o->width, &o->height)) {
            *why = "bad frame size '" + v + "' (WxH)";
            return false;
        }
    } else if (a == "--data") {
        o->dataDir = v;
    } else if (a == "--events") {
        o->eventsTo = v;
    } else if (a == "--ca-file") {
        if (!ReadableCaFile(v, why))
            return false;
        o->caFile = fs::absolute(v).lexically_normal().string();
    } else if (a == "--log") {
        return host::AddLogFilter(v, why);
    } else if (a == "--device-id") {
        o->deviceId = v;
        o->haveDeviceId = true;
    } else {
        double s = 0;
        if (!ParseNumber(v, &s) || s < 0) {
            *why = "bad number of seconds '" + v + "'";
            return false;
        }
        if (a == "--seconds") {
            o->seconds = s;
        } else if (a == "--real-seconds") {
            o->realSeconds = s;
        } else {
            o->taps.push_back(s);
        }
    }
    return true;
}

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
        } else if (a == "--until-started") {
            o->untilStarted = true;
        } else if (a == "--fresh") {
            o->fresh = true;
        } else if (a == "--frame-size" || a == "--data" || a == "--seconds" || a == "--tap-at" ||
                   a == "--device-id" || a == "--events" || a == "--log" || a == "--real-seconds" ||
                   a == "--ca-file") {
            if (!value(&v)) {
                *status = UsageError("run", a + " needs a value");
                return false;
            }
            if (std::string why; !TakeRunValue(a, v, o, &why)) {
                *status = UsageError("run", why);
                return false;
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

// Checks the app folder, creates the data folder and points the file utilities at both. False
// with the reason when the run cannot go on.
bool PrepareFolders(RunOptions* o, std::string* why) {
    std::error_code ec;
    if (!fs::is_directory(o->appDir, ec)) {
        *why = "'" + o->appDir + "' is not a folder";
        return false;
    }
    if (o->dataDir.empty())
        o->dataDir = DefaultDataDir(o->appDir);
    fs::create_directories(o->dataDir, ec);
    if (!fs::is_directory(o->dataDir, ec)) {
        *why = "cannot create the data folder '" + o->dataDir + "'";
        return false;
    }
    o->dataDir = fs::absolute(o->dataDir).lexically_normal().string();
    if (!LockDataFolder(o->dataDir, why))
        return false;
    if (o->fresh && !EmptyDataFolder(o->dataDir, o->appDir, why))
        return false;
    std::fprintf(stderr, "exshell run: data folder %s%s\n", o->dataDir.c_str(), o->fresh ? " (emptied)" : "");

    WarnAboutConfiguration(o->appDir);
    host::Files::Get().setPackageRoot(fs::absolute(o->appDir).lexically_normal().string());
    host::Files::Get().setWritablePath(fs::absolute(o->dataDir).lexically_normal().string());
    return true;
}

// Starts the JVM, which loads the core library as a device's activity does. False with the
// reason when it could not.
bool StartJava(const RunOptions& o, std::string* why) {
#if EXSHELL_HAVE_LAUNCHER
    host::JvmOptions jvm;
    // The JVM announces options it takes from JAVA_TOOL_OPTIONS with a line a user cannot act on;
    // the same options given directly take effect without it. Quoted ones are left to the JVM.
    if (const char* tool = std::getenv("JAVA_TOOL_OPTIONS"); tool && !std::strpbrk(tool, "\"'\\")) {
        std::istringstream words(tool);
        for (std::string w; words >> w;)
            jvm.extraOptions.push_back(w);
        // NOLINTNEXTLINE(concurrency-mt-unsafe): the JVM and the engine's threads are not started yet.
        unsetenv("JAVA_TOOL_OPTIONS");
    }
    if (o.haveDeviceId)
        jvm.extraOptions.push_back("-Dexshell.deviceId=" + o.deviceId);
    if (!host::StartJvm(jvm)) {
        *why = "the JVM could not be started";
        return false;
    }
    return true;
#else
    (void)o;
    *why = "this build has no JVM launcher";
    return false;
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

// Game time of the run: engine time since the launch.
double g_launchTime = 0;
double GameTime() {
    return host::Clock::Get().now() - g_launchTime;
}

// The main thread's work after every frame: carries out the control requests and the scheduled
// taps, hands the frame to the screen and ends the loop when the game time is up or, with
// --until-started, once the start's outcome is known.
class AfterFrame {
  public:
    AfterFrame(const RunOptions& o, host::Application* app, Screen* screen, const StartWatch* watch,
               RunEvents* events)
        : o_(o),
          app_(app),
          screen_(screen),
          watch_(watch),
          events_(events),
          taps_(o.taps),
          shots_(o.screen.shotsAt) {
        std::sort(taps_.begin(), taps_.end());
        // In the order the screen takes them.
        std::stable_sort(shots_.begin(), shots_.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }

    void operator()() {
        host::FrameLoop& loop = host::FrameLoop::Get();
        const double t = GameTime();
        if (g_stopSignal.load() != 0)
            loop.quit();
        if (g_switch.exchange(false))
            setBackground(loop.isAnimating());
        for (Control c : TakeControls()) {
            if (c == Control::kQuit) {
                // What came after 'quit' is left undone, as if it had come after the end.
                loop.quit();
                break;
            }
            if (c == Control::kTap) {
                tapCentre();
            } else {
                setBackground(c == Control::kBackground);
            }
        }
        for (; nextTap_ < taps_.size() && taps_[nextTap_] <= t; ++nextTap_)
            tapCentre();
        screen_->afterFrame(app_, t);
        for (; nextShot_ < shots_.size() && shots_[nextShot_].first <= t; ++nextShot_)
            ShotEvent(events_, t, shots_[nextShot_].second, screen_->ok());
        if (o_.untilStarted && watch_->outcome() != StartWatch::Outcome::kPending) {
            startKnown_ = true;
            loop.quit();
        }
        if (o_.seconds >= 0 && t >= o_.seconds) {
            timedOut_ = true;
            loop.quit();
        }
    }

    static void ShotEvent(RunEvents* events, double t, const std::string& file, bool ok) {
        events->write(t, "screenshot",
                      {RunEvents::Text("file", file), RunEvents::Text("result", ok ? "ok" : "failed")});
    }

    bool timedOut() const { return timedOut_; }
    bool startKnown() const { return startKnown_; }

  private:
    void setBackground(bool background) {
        if (background) {
            std::fprintf(stderr, "exshell run: entering the background\n");
            app_->onEnteredBackground();
        } else {
            std::fprintf(stderr, "exshell run: entering the foreground\n");
            app_->onEnteringForeground();
        }
    }

    static void tapCentre() {
        host::Size design = host::GlView::Get().designResolution();
        host::EventDispatcher::Get().tap(host::Vec2{design.width / 2, design.height / 2});
    }

    const RunOptions& o_;
    host::Application* app_;
    Screen* screen_;
    const StartWatch* watch_;
    RunEvents* events_;
    std::vector<double> taps_;  // game times, sorted
    size_t nextTap_ = 0;
    std::vector<std::pair<double, std::string>> shots_;  // sorted as the screen takes them
    size_t nextShot_ = 0;
    bool timedOut_ = false;
    bool startKnown_ = false;
};

// Drives the frames until the loop is asked to stop. False when --fast ran out of real time.
bool DriveFrames(const RunOptions& o, AfterFrame* afterFrame) {
    host::FrameLoop& loop = host::FrameLoop::Get();
    if (!o.fast) {
        loop.runRealTime(60, {}, [afterFrame] { (*afterFrame)(); });
        return true;
    }
    using clock = std::chrono::steady_clock;
    const auto began = clock::now();
    auto outOfTime = [&] {
        return o.realSeconds > 0 &&
               std::chrono::duration<double>(clock::now() - began).count() >= o.realSeconds;
    };
    auto stopAsked = [] { return g_stopSignal.load() != 0 || g_quit.load(); };
    while (!loop.quitRequested()) {
        // No game time passes while a transfer, a flush, an image load or a due answer of the Java
        // stand-ins is on its way: its answer then comes in the frame after the request (or after
        // its game-time delay), however long the real wait, and runs repeat.
        while (host::HttpClient::Get().transferring() > 0 && !outOfTime() && !stopAsked())
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        host::ImageLoader::Get().waitIdle();
        host::Files::Get().waitForSyncs();
        host::JavaReports::Get().runDue(host::Clock::Get().now(), [&] { return outOfTime() || stopAsked(); });
        if (outOfTime())
            return false;
        loop.frame(1.0f / 60);
        (*afterFrame)();
        // Sockets still answer in real time: while one is open, a short real pause per frame
        // keeps game-time time-outs (the game connection's watchdog) from firing before they
        // could.
        if (Kiv::Socket::OpenCount() > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Points SDL at a runtime folder of its own when the session has none, instead of the warning
// that a user of a headless machine can do nothing about.
void EnsureRuntimeDir() {
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir)
        return;
    std::error_code ec;
    const fs::path dir = fs::temp_directory_path(ec) / ("exshell-runtime-" + std::to_string(::getuid()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && st.st_uid == ::getuid() && (st.st_mode & 0077) == 0)
        // NOLINTNEXTLINE(concurrency-mt-unsafe): the JVM and the engine's threads are not started yet.
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 0);
}

// The exit status of a run whose frames have ended, with the reason its exit event gives (left
// as it is for a game that left); with --until-started, prints how the start went.
int ExitStatus(bool shotsWritten, bool inRealTime, const AfterFrame& afterFrame, const StartWatch& watch,
               const char** reason) {
    if (!shotsWritten) {
        *reason = "screenshot failed";
        return kExitFailure;
    }
    if (!inRealTime) {
        *reason = "real time up";
        return kRunRealTimeUp;
    }
    if (afterFrame.startKnown()) {
        const StartWatch::Outcome outcome = watch.outcome();
        const int status = outcome == StartWatch::Outcome::kStepFailed    ? kRunStartFailed
                           : outcome == StartWatch::Outcome::kScriptError ? kRunScriptError
                           : outcome == StartWatch::Outcome::kRolledBack  ? kRunRolledBack
                                                                          : kExitOk;
        *reason = status == kExitOk           ? "started"
                  : status == kRunStartFailed ? "start failed"
                  : status == kRunRolledBack  ? "rolled back"
                                              : "script error";
        if (status != kExitOk)
            std::fprintf(stderr, "exshell run: %s\n", watch.outcomeLine().c_str());
        else
            std::fprintf(stderr, "exshell run: started: the main script ran\n");
        return status;
    }
    if (g_stopSignal.load() != 0 || g_quit.load()) {
        *reason = "stopped";
        return kExitOk;
    }
    if (afterFrame.timedOut()) {
        *reason = "game time up";
        return kRunGameTimeUp;
    }
    return kExitOk;
}

}  // namespace

int RunCommand(const std::vector<std::string>& args) {
    RunOptions o;
    if (int status = 0; !ParseRunArgs(args, &o, &status))
        return status;
    // Child processes filter their log as this run does.
    if (std::string filter = host::LogFilterText(); !filter.empty())
        // NOLINTNEXTLINE(concurrency-mt-unsafe): the JVM and the engine's threads are not started yet.
        setenv("EXSHELL_LOG", filter.c_str(), 1);
    if (std::string why; !PrepareFolders(&o, &why))
        return Failure("run", why);
    RunEvents events;
    if (std::string why; !o.eventsTo.empty() && !events.open(o.eventsTo, &why))
        return Failure("run", why);

    // The window and the font are checked before the JVM starts, so a failure ends the run cleanly.
    host::GlView::Get().setFrameSize(o.width, o.height);
    if (o.screen.window)
        EnsureRuntimeDir();
    Screen screen(o.screen);
    if (std::string why; !screen.start(&why))
        return Failure("run", why);
    if (!o.caFile.empty())
        host::HttpClient::Get().setCaFile(o.caFile);
    // Before the JVM starts, so that no report of the stand-ins is posted in the other mode.
    host::JavaReports::Get().useGameTime(o.fast);
    if (std::string why; !StartJava(o, &why))
        return Failure("run", why);
    // The network library and the dozen libraries behind it open while the loading page comes up;
    // not before the JVM, whose own libraries would wait for them (a process opens one at a time).
    if (AppFetchesAtStart(o.appDir))
        host::HttpClient::Prepare();
    host::Application* app = host::Application::Get();
    if (!app)
        return Failure("run", "the core library created no application object");

    ListenForControl();
    StartWatch watch(&events, GameTime, g_configurationReason);
    watch.install();
    host::GlView::Get().setFrameSize(o.width, o.height);
    app->initContextAttributes();
    g_launchTime = host::Clock::Get().now();
    events.write(0, "run",
                 {RunEvents::Text("app", fs::absolute(o.appDir).lexically_normal().string()),
                  RunEvents::Text("data", o.dataDir), RunEvents::Flag("fast", o.fast)});
    app->onLaunched();

    AfterFrame afterFrame(o, app, &screen, &watch, &events);
    const bool inRealTime = DriveFrames(o, &afterFrame);
    const bool timedOut = afterFrame.timedOut();
    if (!inRealTime)
        std::fprintf(
            stderr,
            "exshell run: stopped after %g seconds of real time (--real-seconds), at %.2f s of game time\n",
            o.realSeconds, GameTime());
    else if (timedOut && !afterFrame.startKnown())
        std::fprintf(stderr, "exshell run: stopped after %g seconds of game time\n", o.seconds);
    const bool shotsWritten = screen.finish(GameTime());
    if (!o.screen.shotOnExit.empty())
        AfterFrame::ShotEvent(&events, GameTime(), o.screen.shotOnExit, shotsWritten);

    const char* reason = "left";
    const int status = ExitStatus(shotsWritten, inRealTime, afterFrame, watch, &reason);
    std::vector<RunEvents::Field> exitFields = {RunEvents::Number("status", status),
                                                RunEvents::Text("reason", reason)};
    if (status == kRunRolledBack) {
        exitFields.push_back(RunEvents::Text("digest", watch.rollbackDigest()));
        exitFields.push_back(RunEvents::Text("rollback", watch.rollbackReason()));
    }
    events.write(GameTime(), "exit", exitFields);
    std::fflush(stdout);
    std::fflush(stderr);
    // The tests' leak check asks for the normal exit path, where the exit handlers, the static
    // destructors and the leak checker run with the JVM and the engine's threads still up.
    if (const char* normal = std::getenv("EXSHELL_NORMAL_EXIT"); normal && std::strcmp(normal, "1") == 0)
        return status;
    // Leaving without static destruction is how a device's process ends too.
    std::_Exit(status);
}

}  // namespace exshell
