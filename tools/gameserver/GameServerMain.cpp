#include "GameServerMain.h"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "GameServer.h"

namespace {

// Used as a printf format whose single %s takes g_name, so a literal percent sign added here must
// be doubled.
const char kUsage[] =
    "usage: %s [options]\n"
    "Serves the game's framed, byte-substituted TCP protocol and echoes every non-empty payload.\n"
    "  --host HOST          address to listen on (default 127.0.0.1)\n"
    "  --port PORT          port to listen on (default 0: any free port, printed at start)\n"
    "  --close-after N      close a connection after it has sent N frames\n"
    "  --bad-length L       after every echo also send a frame with length field L (0, 1 or 2)\n"
    "  --split N            write replies in pieces of N bytes\n"
    "  --split-pause-ms MS  pause between pieces (default 20)\n"
    "  --copies N           echo every payload N times in one write\n"
    "  --silent             read and log frames, never answer\n"
    "  --no-read            accept connections, never read from them\n"
    "  --help               this text\n";

// Accepts a decimal number only if it fills the whole text and lies within low..high, both
// included: "12x" fails because strtol stops at the x. On overflow strtol returns the limit of
// long, which the callers' much smaller ranges reject. `out` is untouched on failure.
bool ParseInt(const std::string& text, long low, long high, long& out) {
    if (text.empty())
        return false;
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || value < low || value > high)
        return false;
    out = value;
    return true;
}

// Borrows argv[0] once GameServerMain has run; the default serves when the caller passes no name.
const char* g_name = "game-server";

int BadUsage(const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", g_name, why.c_str());
    std::fprintf(stderr, kUsage, g_name);
    return 2;
}

// Fails the parse with `text` as the reason.
bool Refuse(const std::string& text, std::string* why) {
    *why = text;
    return false;
}

// Reads the options into `options`; stops at --help, with `*help` set. False with the reason for
// bad usage.
bool ParseArgs(int argc, char** argv, gameserver::Options* options, bool* help, std::string* why) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool hasValue = false;
        size_t eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            hasValue = true;
        }
        auto takeValue = [&]() -> bool {
            if (hasValue)
                return true;
            if (i + 1 >= argc)
                return false;
            value = argv[++i];
            return true;
        };
        auto number = [&](long low, long high, long& out) {
            return takeValue() && ParseInt(value, low, high, out);
        };
        long n = 0;
        if (arg == "--help") {
            *help = true;
            return true;
        } else if (arg == "--host") {
            if (!takeValue() || value.empty())
                return Refuse("--host needs an address", why);
            options->host = value;
        } else if (arg == "--port") {
            if (!number(0, 65535, n))
                return Refuse("--port needs a number from 0 to 65535", why);
            options->port = static_cast<unsigned short>(n);
        } else if (arg == "--close-after") {
            if (!number(1, 1000000000, n))
                return Refuse("--close-after needs a positive number", why);
            options->closeAfter = static_cast<int>(n);
        } else if (arg == "--bad-length") {
            if (!number(0, 2, n))
                return Refuse("--bad-length needs 0, 1 or 2", why);
            options->badLength = static_cast<int>(n);
        } else if (arg == "--split") {
            if (!number(1, 65535, n))
                return Refuse("--split needs a piece size from 1 to 65535", why);
            options->splitSize = static_cast<size_t>(n);
        } else if (arg == "--split-pause-ms") {
            if (!number(0, 10000, n))
                return Refuse("--split-pause-ms needs milliseconds from 0 to 10000", why);
            options->splitPauseMs = static_cast<int>(n);
        } else if (arg == "--copies") {
            if (!number(1, 1000, n))
                return Refuse("--copies needs a number from 1 to 1000", why);
            options->copies = static_cast<int>(n);
        } else if (arg == "--silent" && !hasValue) {
            options->silent = true;
        } else if (arg == "--no-read" && !hasValue) {
            options->noRead = true;
        } else {
            return Refuse("unknown option " + std::string(argv[i]), why);
        }
    }
    return true;
}

}  // namespace

int GameServerMain(int argc, char** argv) {
    if (argc > 0 && argv[0])
        g_name = argv[0];
    gameserver::Options options;
    bool help = false;
    if (std::string why; !ParseArgs(argc, argv, &options, &help, &why))
        return BadUsage(why);
    if (help) {
        std::printf(kUsage, g_name);
        return 0;
    }
    options.keepPayloads = false;

    // Block the stop signals before any server thread starts, so only sigwait below sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);

    gameserver::GameServer server(
        options, [](const std::string& line) { std::fprintf(stderr, "game-server: %s\n", line.c_str()); });
    if (std::string why; !server.start(&why)) {
        std::fprintf(stderr, "game-server: %s\n", why.c_str());
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return 1;
    }
    std::printf("game server listening on %s\n", server.address().c_str());
    std::fflush(stdout);
    int received = 0;
    sigwait(&stopSignals, &received);
    server.stop();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    std::fprintf(stderr, "game-server: stopped\n");
    return 0;
}
