// Runs programs of the build as child processes: to the end, collecting what they print, or in the
// background while the test talks to them.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testing_support {

struct ProcessResult {
    int exitCode = -1;  // -1 when it did not exit normally (killed at the time cap)
    std::string out;    // standard output
    std::string err;    // standard error
};

// Runs `program` with `args` (and extra environment entries "NAME=value"); kills it after
// `capSeconds` of real time. Standard input holds `input` (at most a pipe's buffer, 64 KiB), then
// ends; EXSHELL_LOG_QUIET is not passed on. `watch` (may be empty) sees the output so far after
// every read and returns a signal to send to the child, or 0.
using ProcessWatch = std::function<int(const ProcessResult& sofar)>;
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         double capSeconds = 60, const std::vector<std::string>& env = {},
                         const ProcessWatch& watch = {}, const std::string& input = {});

// In a cross build (EXSHELL_TEST_EMULATOR set, as ctest sets it there), a program under the build
// folder starts under the same emulator as the tests.

// A program running in the background with its standard error in a file (standard input and
// output are empty); killed at destruction unless it has ended. `inChild` runs in the child before
// the program starts (to change its environment). Main thread; owns the child.
class ChildProcess {
  public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::string& errFile,
                 const std::function<void()>& inChild);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Sends SIGTERM and waits for the exit status (-1 when it did not exit in time).
    int stop(double capSeconds = 20);
    // Waits for the exit status (-1 when it did not exit in time; 128 when killed by a signal).
    int wait(double capSeconds);

  private:
    int pid_ = -1;
    int status_ = -1;
};

// The built host program.
std::string ExshellPath();

// Runs `exshell serve DIR ARGS...` (killed after `capSeconds`); once it says where it serves, calls
// `client` with the port and then stops the server with SIGTERM.
ProcessResult Serve(const std::string& dir, std::vector<std::string> args,
                    const std::function<void(int)>& client, double capSeconds = 120);

// `program` as the first words of a shell command: quoted, and behind the emulator in a cross build.
std::string ShellWordsFor(const std::string& program);

// Death tests of the "threadsafe" style start the test program again; in a cross build this makes
// them start it under the emulator. Call before the first EXPECT_EXIT or EXPECT_DEATH; main thread.
void StartDeathTestsUnderEmulator();

// How many times `what` stands in `text` (overlapping matches count).
size_t Count(const std::string& text, const std::string& what);

}  // namespace testing_support
