// The log's standard-error echo gathers a frame's lines; none may be lost or reordered, however
// the process ends.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "kiv/Log.h"
#include "platform/core/FrameLoop.h"
#include "platform/core/Scheduler.h"
#include "platform/log/LogSink.h"
#include "support/hooks/TestHooks.h"

namespace {

struct Ending {
    const char* name;
    std::function<void()> end;
    int signal;    // the signal that ends the child, or 0
    int exitCode;  // else its exit status
};

struct Child {
    std::string err;
    int status = 0;
};

// Runs, in a child whose standard error is a pipe, a frame that logs and then ends the process
// from inside the frame; `beforeFrame` runs first, outside any frame.
Child RunChild(const std::function<void()>& inFrame, const std::function<void()>& beforeFrame = {}) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], STDERR_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        host::TestHooks::SetLogEcho(true);
        if (beforeFrame)
            beforeFrame();
        host::Scheduler::Get().performOnMainThread(inFrame);
        host::FrameLoop::Get().frame(0);
        _exit(99);  // not reached
    }
    close(pipeFds[1]);
    Child child;
    char buf[4096];
    for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        child.err.append(buf, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    waitpid(pid, &child.status, 0);
    return child;
}

void LogSome() {
    Kiv::Log::Verbose(KIV_TAG, "first");
    host::EngineLog("second");
    Kiv::Log::Verbose(KIV_LUA_TAG, "third %d", 3);
}

const char kLogged[] = "V/PXPXHH: first\n[engine] second\nV/PXPXHH-lua: third 3\n";

// A write to a page that allows none: a real fault, which no sanitizer reports first.
void Fault() {
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
}

TEST(LogEcho, AFramesLinesArriveInOrderHoweverTheProcessEnds) {
    const Ending endings[] = {
        {"a fault", Fault, SIGSEGV, 0},
        {"a raised SIGSEGV", [] { raise(SIGSEGV); }, SIGSEGV, 0},
        {"abort", [] { std::abort(); }, SIGABRT, 0},
        {"SIGTERM without a handler", [] { raise(SIGTERM); }, SIGTERM, 0},
        {"exit", [] { std::exit(3); }, 0, 3},
        {"quick_exit", [] { std::quick_exit(4); }, 0, 4},
    };
    for (const Ending& e : endings) {
        const Child child = RunChild([&] {
            LogSome();
            e.end();
        });
        EXPECT_EQ(child.err.substr(0, sizeof kLogged - 1), kLogged) << e.name << "\n" << child.err;
        if (e.signal == 0) {
            EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == e.exitCode) << e.name;
        } else {
            // A sanitizer's own handler may report the fault and exit instead.
            EXPECT_TRUE((WIFSIGNALED(child.status) && WTERMSIG(child.status) == e.signal) ||
                        (WIFEXITED(child.status) && WEXITSTATUS(child.status) != 0))
                << e.name << " " << child.status;
        }
    }
}

// Lines from outside frames, a warning in the middle of a frame, and lines written from the exit
// handlers of a process that exits inside a frame keep their order.
TEST(LogEcho, LinesInAndOutOfFramesAndWarningsKeepTheirOrder) {
    const Child child = RunChild(
        [] {
            std::atexit([] { Kiv::Log::Verbose(KIV_TAG, "at exit"); });
            Kiv::Log::Verbose(KIV_TAG, "in the frame");
            host::LogWrite(host::kLogWarn, KIV_TAG, "a warning");
            Kiv::Log::Error(KIV_TAG, "an error");
            Kiv::Log::Verbose(KIV_TAG, "after them");
            std::exit(0);
        },
        [] {
            Kiv::Log::Verbose(KIV_TAG, "before");
            host::FrameLoop::Get().frame(0);
            Kiv::Log::Verbose(KIV_TAG, "between frames");
        });
    EXPECT_EQ(child.err,
              "V/PXPXHH: before\nV/PXPXHH: between frames\nV/PXPXHH: in the frame\nW/PXPXHH: a warning\n"
              "E/PXPXHH: an error\nV/PXPXHH: after them\nV/PXPXHH: at exit\n");
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0);
}

// A line given in pieces reads on standard error as the same line given whole: any number of
// pieces (more than the echo takes at once, none, empty ones), a warning among them, a line longer
// than the buffer.
TEST(LogEcho, ALineInPiecesIsEchoedAsTheWholeLine) {
    const std::string longText(70000, 'l');
    const Child child = RunChild([&longText] {
        Kiv::Log::Verbose(KIV_TAG, "head %s tail", "mid");
        Kiv::Log::VerboseText(KIV_TAG, "[C]ExCallFromLua arg: ", "abc,def", 3);
        const char* words[] = {"zero", "", "one", "two", "three", "four", "five", "six", "seven", "eight"};
        host::LogPiece pieces[10];
        for (size_t i = 0; i < 10; ++i)
            pieces[i] = {words[i], std::strlen(words[i])};
        host::LogWritePieces(host::kLogVerbose, KIV_TAG, pieces, 10);
        host::LogWritePieces(host::kLogWarn, KIV_TAG, pieces + 2, 2);
        host::LogWritePieces(host::kLogVerbose, nullptr, pieces, 0);
        const host::LogPiece whole[] = {{"<", 1}, {longText.data(), longText.size()}, {">", 1}};
        host::LogWritePieces(host::kLogError, KIV_LUA_TAG, whole, 3);
        Kiv::Log::Verbose(KIV_TAG, "last");
        std::exit(0);
    });
    EXPECT_EQ(child.err,
              "V/PXPXHH: head mid tail\nV/PXPXHH: [C]ExCallFromLua arg: abc\n"
              "V/PXPXHH: zeroonetwothreefourfivesixseveneight\nW/PXPXHH: onetwo\nV/: \nE/PXPXHH-lua: <" +
                  longText + ">\nV/PXPXHH: last\n");
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0);
}

}  // namespace
