#include "support/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "support/TestSupport.h"

extern char** environ;

namespace tools_test {

std::string ExshellPath() {
    return testing_support::BinaryDir() + "/tools/exshell";
}

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args, double capSeconds,
                         const std::vector<std::string>& env, const ProcessWatch& watch) {
    ProcessResult result;
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0)
        return result;
    std::vector<std::string> envOwned;
    // The child's output is captured, not shown, so it always writes its log lines.
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "EXSHELL_LOG_QUIET=", 18) != 0)
            envOwned.push_back(*e);
    }
    envOwned.insert(envOwned.end(), env.begin(), env.end());
    std::vector<std::string> argOwned{program};
    argOwned.insert(argOwned.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argOwned)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envOwned)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(capSeconds);
    bool outOpen = true, errOpen = true, killed = false;
    char buf[4096];
    while (outOpen || errOpen) {
        pollfd fds[2] = {{outOpen ? outPipe[0] : -1, POLLIN, 0}, {errOpen ? errPipe[0] : -1, POLLIN, 0}};
        int n = poll(fds, 2, 100);
        if (n > 0) {
            for (int i = 0; i < 2; ++i) {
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
        if (!killed && std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            killed = true;
        }
    }
    close(outPipe[0]);
    close(errPipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = (!killed && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return result;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

}  // namespace tools_test
