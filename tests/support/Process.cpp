/*
 * Starts programs with fork and exec, each command line coming from CommandFor so that programs of
 * a cross build get their emulator. RunProcess blocks: it polls the child's two output pipes until
 * both close, then reaps it, and Serve is built on it through the watch callback. ChildProcess
 * returns at once and leaves its program running; pid_ and status_ together tell its destructor
 * whether there is still a child to kill and reap.
 */
#include "support/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

extern char** environ;

namespace testing_support {

std::string ExshellPath() {
    return BinaryDir() + "/tools/exshell";
}

ProcessResult Serve(const std::string& dir, std::vector<std::string> args,
                    const std::function<void(int)>& client, double capSeconds) {
    args.insert(args.begin(), {"serve", dir});
    // The watch sees the whole output again after every read, so the marker is found each time;
    // this flag keeps `client` to one call.
    bool called = false;
    return RunProcess(ExshellPath(), args, capSeconds, {}, [&](const ProcessResult& sofar) {
        const std::string marker = "at http://127.0.0.1:";
        const size_t at = sofar.out.find(marker);
        if (called || at == std::string::npos || sofar.out.find('\n', at) == std::string::npos)
            return 0;
        called = true;
        // The client runs inside RunProcess's read loop, so until it returns no output is read and
        // the time cap is not checked.
        client(std::atoi(sofar.out.c_str() + at + marker.size()));
        return SIGTERM;
    });
}

namespace {

// The command line that starts `program`: in a cross build, ctest runs the tests under an
// emulator (EXSHELL_TEST_EMULATOR, words split at spaces) and the programs of the build are the
// target's too, which the kernel cannot start by itself, so they go through the same emulator.
std::vector<std::string> CommandFor(const std::string& program) {
    std::vector<std::string> command;
    const char* emulator = std::getenv("EXSHELL_TEST_EMULATOR");
    // rfind with position 0 is a "starts with" test: programs outside the build folder belong to
    // this machine and start directly.
    if (emulator && *emulator && program.rfind(BinaryDir() + "/", 0) == 0) {
        std::istringstream words(emulator);
        for (std::string word; words >> word;)
            command.push_back(word);
    }
    command.push_back(program);
    return command;
}

}  // namespace

std::string ShellWordsFor(const std::string& program) {
    std::string words;
    // With the emulator "emu -L /sys" the result reads 'emu' '-L' '/sys' '/build/tools/exshell';
    // without one it is the quoted program alone.
    for (const std::string& word : CommandFor(program))
        words += (words.empty() ? "'" : " '") + word + "'";
    return words;
}

void StartDeathTestsUnderEmulator() {
    static bool done = false;
    std::vector<std::string> command = CommandFor(testing::internal::GetArgvs()[0]);
    // A single word means that CommandFor added no emulator. Once the new arguments are set,
    // GetArgvs returns them with the emulator first, so a second call must not build on them.
    if (done || command.size() == 1)
        return;
    done = true;
    // The child is started with execv, which does not search PATH.
    if (command[0].find('/') == std::string::npos) {
        const char* path = std::getenv("PATH");
        std::istringstream folders(path ? path : "");
        for (std::string folder; std::getline(folders, folder, ':');) {
            // The first executable match in PATH order wins, as in a shell; with no match the bare
            // name stays.
            if (access((folder + "/" + command[0]).c_str(), X_OK) == 0) {
                command[0] = folder + "/" + command[0];
                break;
            }
        }
    }
    std::vector<std::string> args = testing::internal::GetArgvs();
    // The test program's own name is already the last word of `command`, so only its arguments are
    // appended.
    args.erase(args.begin());
    command.insert(command.end(), args.begin(), args.end());
    testing::internal::SetInjectableArgvs(command);
}

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args, double capSeconds,
                         const std::vector<std::string>& env, const ProcessWatch& watch,
                         const std::string& input) {
    ProcessResult result;
    int outPipe[2], errPipe[2], inPipe[2];
    // Close-on-exec (dup2 clears it on the child's own ends): a child another thread starts must
    // not hold this one's write ends open, or the reads below would wait for that child too.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
        return result;
    // The input is in the pipe before the child starts, so no write can meet a reader that has
    // gone; close-on-exec keeps the write end out of children that other threads start.
    if (pipe2(inPipe, O_CLOEXEC) != 0)
        return result;
    if (!input.empty() && write(inPipe[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        return result;
    // With the write end closed here, the child reads the input and then end of file instead of
    // waiting for more.
    close(inPipe[1]);
    std::vector<std::string> envOwned;
    // The child's output is captured, not shown, so it always writes its log lines.
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "EXSHELL_LOG_QUIET=", 18) != 0)
            envOwned.push_back(*e);
    }
    envOwned.insert(envOwned.end(), env.begin(), env.end());
    std::vector<std::string> argOwned = CommandFor(program);
    argOwned.insert(argOwned.end(), args.begin(), args.end());
    // These pointers lead into argOwned and envOwned, which must not change before the exec. Both
    // lists are built before the fork because a child forked from a process with several threads
    // should not allocate memory.
    std::vector<char*> argv, envp;
    for (auto& a : argOwned)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envOwned)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        dup2(inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        execvpe(argv[0], argv.data(), envp.data());
        // Reached only when the exec failed; 127 is the shell's code for a command not found.
        // _exit skips the exit handlers and stream buffers copied from the parent.
        _exit(127);
    }
    close(inPipe[0]);
    // While the parent held these write ends, its reads would never meet end of file and the loop
    // would not finish.
    close(outPipe[1]);
    close(errPipe[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(capSeconds);
    bool outOpen = true, errOpen = true, killed = false;
    char buf[4096];
    while (outOpen || errOpen) {
        // poll skips negative descriptors, so a stream that has ended drops out while the other is
        // still read.
        pollfd fds[2] = {{outOpen ? outPipe[0] : -1, POLLIN, 0}, {errOpen ? errPipe[0] : -1, POLLIN, 0}};
        // The 100 ms limit lets the deadline be checked even when the child prints nothing.
        int n = poll(fds, 2, 100);
        if (n > 0) {
            for (int i = 0; i < 2; ++i) {
                // A hang-up can come with data still in the pipe, so it leads to a read too; only
                // a read of 0 or an error ends the stream.
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                ssize_t r = read(fds[i].fd, buf, sizeof buf);
                if (r <= 0) {
                    (i == 0 ? outOpen : errOpen) = false;
                } else {
                    (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(r));
                    if (watch && !killed) {
                        if (int sig = watch(result))
                            kill(pid, sig);
                    }
                }
            }
        }
        // The loop goes on after the kill to collect what is left in the pipes; `killed` stops
        // further signals and watch calls.
        if (!killed && std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            killed = true;
        }
    }
    close(outPipe[0]);
    close(errPipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by any signal gives -1, so after Serve's SIGTERM a real exit code appears only
    // if the server handles the signal and exits itself.
    result.exitCode = (!killed && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return result;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& errFile, const std::function<void()>& inChild) {
    pid_ = fork();
    if (pid_ == 0) {
        int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        // Runs before CommandFor and execvp, so changes it makes to EXSHELL_TEST_EMULATOR or PATH
        // already count for this start.
        inChild();
        std::vector<char*> argv;
        std::vector<std::string> owned = CommandFor(program);
        owned.insert(owned.end(), args.begin(), args.end());
        for (auto& a : owned)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
}

ChildProcess::~ChildProcess() {
    // status_ stays negative until wait() has reaped the child. After that the system may give the
    // pid to another process, so it must not be signalled again.
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

int ChildProcess::stop(double capSeconds) {
    kill(pid_, SIGTERM);
    return wait(capSeconds);
}

int ChildProcess::wait(double capSeconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(capSeconds);
    while (std::chrono::steady_clock::now() < until) {
        int st = 0;
        // With WNOHANG the call returns 0 while the child runs, so the loop looks every 10 ms
        // until the cap.
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after the last match's start: "aa" stands 3 times in
    // "aaaa". An empty `what` matches at every position, text length plus one.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

}  // namespace testing_support
