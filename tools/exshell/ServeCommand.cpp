/*
 * Turns a command line into a running HTTP server over one folder and keeps it up until a stop
 * signal. ServeCommand reads the options, blocks SIGINT and SIGTERM, then starts ContentServer
 * with a callback that prints the lines it reports. The calling thread prints the address and
 * sleeps in sigwait; a signal wakes it to stop the server. Standard output is shared with the
 * callback under one mutex.
 */
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exshell/Cli.h"
#include "exshell/ContentServer.h"

namespace exshell {

namespace {

const char kHelp[] =
    "usage: exshell serve DIR [--port N] [--host ADDRESS]\n"
    "\n"
    "Serves the folder DIR (for example the output of 'exshell publish') over HTTP, one line per\n"
    "request on standard output. Stops on Ctrl-C or SIGTERM.\n"
    "\n"
    "  --port N         port to listen on (default 8080; 0 picks a free port)\n"
    "  --host ADDRESS   address to listen on (default 127.0.0.1)\n"
    "\n"
    "Only files inside DIR are served: a link that leads out of it, or a name with an encoded\n"
    "NUL, is answered 404 as a missing file. A request must arrive within 5 seconds of its\n"
    "connection (kept alive: of its first byte); a late one is answered 400, or just closed\n"
    "when not even its first line came. Up to 256 connections are served side by side.\n"
    "\n"
    "The first line printed is 'serving DIR at http://ADDRESS:PORT/'.\n";

// Changing either constant stops the build here, so the 5 seconds and 256 connections written out
// in kHelp get edited with it.
static_assert(ContentServer::kRequestSeconds == 5 && ContentServer::kMaxConnections == 256,
              "the help text names both");

}  // namespace

int ServeCommand(const std::vector<std::string>& args) {
    std::string dir, host = "127.0.0.1";
    long port = 8080;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (IsHelp(a)) {
            std::fputs(kHelp, stdout);
            return kExitOk;
        } else if (a == "--port" || a == "--host") {
            if (i + 1 >= args.size())
                return UsageError("serve", a + " needs a value");
            // The next argument is taken as the value whatever it looks like: "--port --host" ends
            // as the bad port '--host'.
            const std::string& v = args[++i];
            if (a == "--host") {
                host = v;
            } else if (!ParseInt(v, &port) || port < 0 || port > 65535) {
                return UsageError("serve", "bad port '" + v + "'");
            }
        } else if (a.size() > 1 && a[0] == '-') {
            return UsageError("serve", "unknown option '" + a + "'");
        } else if (dir.empty()) {
            dir = a;
        } else {
            return UsageError("serve", "more than one folder given");
        }
    }
    if (dir.empty())
        return UsageError("serve", "no folder given");

    // Signals are taken by one waiting thread, so the server stops outside any handler.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // A new thread inherits its creator's signal mask, so this must come before start: a server
    // thread could otherwise take the signal and end the process. sigwait also needs both signals
    // blocked.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    // Declared before the server, so it outlives it: the callback holds a reference to this mutex.
    std::mutex outMutex;
    ContentServer server;
    std::string error;
    // The result is the port in use, which "--port 0" leaves open until now; 0 means the start
    // failed and error says why.
    int bound = server.start(
        dir, host, static_cast<int>(port),
        [&outMutex](const std::string& line) {
            std::lock_guard<std::mutex> lock(outMutex);
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        },
        &error);
    if (bound == 0)
        return Failure("serve", error);
    {
        std::lock_guard<std::mutex> lock(outMutex);
        // An IPv6 address goes in brackets, so the address printed is one a URL can hold.
        const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
        std::printf("serving %s at http://%s:%d/\n", dir.c_str(), shown.c_str(), bound);
        std::fflush(stdout);
    }
    int sig = 0;
    sigwait(&set, &sig);
    server.stop();
    return kExitOk;
}

}  // namespace exshell
