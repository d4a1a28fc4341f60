/*
 * Runs the content server in the foreground until SIGINT or SIGTERM. The arguments are first
 * parsed into one options struct, where a mistake or a help request ends the command before
 * anything is opened. The order after that matters: signals are blocked, the report file is opened
 * and its routes are added, and only then does the server start. The main thread then sleeps in
 * sigwait while requests are logged through a callback that shares a mutex with the start message.
 */
#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exshell/Cli.h"
#include "exshell/ContentServer.h"
#include "exshell/reports/ReportRoutes.h"
#include "exshell/reports/ReportStore.h"

namespace exshell {

namespace {

// The defaults named here repeat those in ServeOptions, and the options those that ParseServeArgs
// accepts; change them together.
const char kHelp[] =
    "usage: exshell serve DIR [--port N] [--host ADDRESS] [--latency MS] [--rate KIB_PER_S]\n"
    "                         [--fail-every N] [--cut-every N] [--reports FILE]\n"
    "\n"
    "Serves the folder DIR (for example the output of 'exshell publish') over HTTP, one line per\n"
    "request on standard output. Stops on Ctrl-C or SIGTERM.\n"
    "\n"
    "  --port N         port to listen on (default 8080; 0 picks a free port)\n"
    "  --host ADDRESS   address to listen on (default 127.0.0.1)\n"
    "  --reports FILE   collect the devices' field reports (POST /_exshell/report) into the\n"
    "                   SQLite file FILE (made when missing) and serve the release page at\n"
    "                   /_exshell/releases (its data at /_exshell/releases.json)\n"
    "\n"
    "A network as players have it (requests counted over all connections, from 1):\n"
    "  --latency MS       every request waits MS milliseconds before its answer\n"
    "  --rate KIB_PER_S   bodies are sent at that many KiB a second\n"
    "  --fail-every N     every Nth request is answered 503 with an empty body\n"
    "  --cut-every N      every Nth body stops at half its length and the connection closes\n"
    "\n"
    "A restart on the same port listens at once; a port another server listens on is refused.\n"
    "Only files inside DIR are served: a link that leads out of it, or a name with an encoded\n"
    "NUL, is answered 404 as a missing file. A request must arrive within 5 seconds of its\n"
    "connection (kept alive: of its first byte); a late one is answered 400, or just closed\n"
    "when not even its first line came. Up to 256 connections are served side by side.\n"
    "\n"
    "The first line printed is 'serving DIR at http://ADDRESS:PORT/'.\n";

static_assert(ContentServer::kRequestSeconds == 5 && ContentServer::kMaxConnections == 256,
              "the help text names both");

// What the command line asked for.
struct ServeOptions {
    // An empty `reports` means that no reports are collected and no report routes exist.
    std::string dir, host = "127.0.0.1", reports;
    long port = 8080;
    ContentServer::Network network;
};

// Reads the value of a network option into `network`; false when it is out of range.
bool SetNetworkOption(const std::string& option, const std::string& value, ContentServer::Network* network) {
    // The limits are inclusive. A day is 24 * 60 * 60 * 1000 = 86400000 ms. The largest rate, 2^30
    // KiB, becomes 2^40 bytes a second; with a 32-bit long it is 2147483647 / 1024 = 2097151, and
    // 2097151 * 1024 = 2147482624 still fits.
    long n = 0;
    // A day of latency or a rate beyond a terabyte a second is a typing slip. Where long has 32 bits
    // the rate (multiplied by 1024 below) and the counts stop at what it holds.
    const long most = option == "--latency" ? 86400000L
                      : option == "--rate"
                          ? static_cast<long>(std::min<long long>(1LL << 30, LONG_MAX / 1024))
                          : static_cast<long>(std::min<long long>(1LL << 40, LONG_MAX));
    // Zero is accepted for the latency only; a rate or an "every Nth" of 0 is refused. `network`
    // is not touched on failure.
    if (!ParseInt(value, &n) || n < 0 || n > most || (option != "--latency" && n == 0))
        return false;
    // The last branch takes whatever is left as --cut-every, so the caller must pass only the four
    // network options.
    if (option == "--latency")
        network->latency = std::chrono::milliseconds(n);
    else if (option == "--rate")
        network->bytesPerSecond = n * 1024;
    else if (option == "--fail-every")
        network->failEvery = n;
    else
        network->cutEvery = n;
    return true;
}

int BadValue(const std::string& option, const std::string& value) {
    return UsageError("serve", "bad value '" + value + "' for " + option);
}

// False when the command ends here (help, bad usage), with its exit status in `*status`.
bool ParseServeArgs(const std::vector<std::string>& args, ServeOptions* o, int* status) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (IsHelp(a)) {
            std::fputs(kHelp, stdout);
            *status = kExitOk;
            return false;
        }
        // An option that takes a value needs its name in this list and a branch below; without the
        // branch it would end up in SetNetworkOption.
        if (a == "--latency" || a == "--rate" || a == "--fail-every" || a == "--cut-every" || a == "--port" ||
            a == "--host" || a == "--reports") {
            if (i + 1 >= args.size()) {
                *status = UsageError("serve", a + " needs a value");
                return false;
            }
            // `a` still names the option after the step forward, as it is bound to the element and
            // not to the index. The value may itself start with '-'.
            const std::string& v = args[++i];
            if (a == "--host") {
                o->host = v;
            } else if (a == "--reports") {
                o->reports = v;
            } else if (a == "--port") {
                // 0 is let through, as it asks for a free port.
                if (!ParseInt(v, &o->port) || o->port < 0 || o->port > 65535) {
                    *status = UsageError("serve", "bad port '" + v + "'");
                    return false;
                }
            } else if (!SetNetworkOption(a, v, &o->network)) {
                *status = BadValue(a, v);
                return false;
            }
        } else if (a.size() > 1 && a[0] == '-') {
            *status = UsageError("serve", "unknown option '" + a + "'");
            return false;
        } else if (o->dir.empty()) {
            o->dir = a;
        } else {
            *status = UsageError("serve", "more than one folder given");
            return false;
        }
    }
    // Checked after the loop because the folder may stand before, between or after the options.
    if (o->dir.empty()) {
        *status = UsageError("serve", "no folder given");
        return false;
    }
    return true;
}

}  // namespace

int ServeCommand(const std::vector<std::string>& args) {
    ServeOptions o;
    if (int status = 0; !ParseServeArgs(args, &o, &status))
        return status;

    // Signals are taken by one waiting thread, so the server stops outside any handler.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Has to come before any thread is started: new threads inherit the mask, so none of them is
    // interrupted by these signals. One that arrives early stays pending until sigwait takes it.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    // Declared before the server, so it outlives the server whose log callback locks it.
    std::mutex outMutex;
    ContentServer server;
    server.setNetwork(o.network);
    std::string why;
    ReportStore store;
    if (!o.reports.empty()) {
        // Opened before the server listens, so an unusable report file ends the command without a
        // request having been taken.
        if (!store.open(o.reports, true, &why))
            return Failure("serve", why);
        RouteReports(&server, &store, o.dir);
    }
    const bool started = server.start(
        o.dir, o.host, static_cast<int>(o.port),
        [&outMutex](const std::string& line) {
            // Keeps lines from different threads whole and in one piece; the flush makes each
            // appear at once even when stdout is a pipe or a file.
            std::lock_guard<std::mutex> lock(outMutex);
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        },
        &why);
    if (!started)
        return Failure("serve", why);
    {
        std::lock_guard<std::mutex> lock(outMutex);
        // An IPv6 address goes in brackets, so the address printed is one a URL can hold.
        const std::string shown = o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host;
        std::printf("serving %s at http://%s:%d/\n", o.dir.c_str(), shown.c_str(), server.port());
        std::fflush(stdout);
    }
    int sig = 0;
    // Takes the signal instead of letting it kill the process, so Ctrl-C ends with the normal exit
    // status.
    sigwait(&set, &sig);
    // Needed before the return: locals are destroyed in reverse order, so the store goes before
    // the server whose routes point to it.
    server.stop();
    return kExitOk;
}

}  // namespace exshell
