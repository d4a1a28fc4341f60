// exshell: the host program. One executable, one subcommand per job.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "exshell/Cli.h"

namespace {

// Printed to stdout when help is asked for and to stderr when the command is missing or unknown,
// so piped output never holds an error's usage text.
const char kUsage[] =
    "usage: exshell COMMAND [OPTIONS]\n"
    "\n"
    "Commands:\n"
    "  run APP_DIR        boot an app package as a device would and run it\n"
    "  publish            turn a content project into the tree a content server serves\n"
    "  serve DIR          serve a published tree over HTTP on loopback\n"
    "  scramble FILE...   apply the image transform to files in place\n"
    "  game-server        run the game server\n"
    "  keygen             make a key pair for signed content\n"
    "  check APP_DIR      check an app package as a device will read it\n"
    "  verify PUBLIC_DIR  check a published tree as a device will use it\n"
    "  promote PUBLIC_DIR serve one channel's release on another channel\n"
    "  rollout PUBLIC_DIR change a staged rollout's percentage (0 halts it)\n"
    "  releases PUBLIC_DIR  the release history per channel, with the field reports\n"
    "\n"
    "'exshell help COMMAND' (or 'exshell COMMAND --help') describes a command;\n"
    "'exshell --version' prints the version.\n";

// The function receives the arguments after the subcommand's name, without the name itself, and
// its result becomes the exit code of the process.
struct Command {
    const char* name;
    int (*fn)(const std::vector<std::string>&);
};

// `serve` and `releases` come from the module beside this program (see serve/ServeModule.cpp).
int FromModule(const char* command, const char* symbol, const std::vector<std::string>& args) {
    std::string dir;
    char self[4096];
    // readlink writes no terminating zero, so the path is taken by the returned length.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        dir.assign(self, size_t(n));
        // Keeps the last slash: "/opt/x/exshell" leaves "/opt/x/". If readlink failed, the folder
        // stays empty and dlopen gets a bare file name, which it looks up on the system's library
        // search path.
        dir.erase(dir.find_last_of('/') + 1);
    }
    const std::string path = dir + "libexshell_serve.so";
    // RTLD_NOW resolves the module's undefined functions here, so a missing one shows up as a load
    // failure with a message and not in the middle of a running command.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    using Entry = int (*)(const std::vector<std::string>*);
    auto entry = module ? reinterpret_cast<Entry>(dlsym(module, symbol)) : nullptr;
    // One test covers both a module that did not load and a module without the symbol; dlerror
    // then describes whichever call failed.
    if (!entry) {
        const char* why = dlerror();
        return exshell::Failure(
            command, "the serve module could not be loaded (" + std::string(why ? why : "no entry") + ")");
    }
    return entry(&args);
}

int ServeFromModule(const std::vector<std::string>& args) {
    return FromModule("serve", "ExShellServeMain", args);
}

int ReleasesFromModule(const std::vector<std::string>& args) {
    return FromModule("releases", "ExShellReleasesMain", args);
}

// The lookup in main goes by exact name, so the order here does not matter. A new subcommand needs
// an entry here and a line in the usage text.
const Command kCommands[] = {
    {"run", exshell::RunCommand},
    {"publish", exshell::PublishCommand},
    {"serve", ServeFromModule},
    {"scramble", exshell::ScrambleCommand},
    {"game-server", exshell::GameServerCommand},
    {"keygen", exshell::KeygenCommand},
    {"check", exshell::CheckCommand},
    {"verify", exshell::VerifyCommand},
    {"promote", exshell::PromoteCommand},
    {"rollout", exshell::RolloutCommand},
    {"releases", ReleasesFromModule},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return exshell::kExitUsage;
    }
    std::string name = argv[1];
    if (name == "--version") {
        std::printf("exshell %s\n", EXSHELL_VERSION);
        return exshell::kExitOk;
    }
    std::vector<std::string> args(argv + 2, argv + argc);
    // "help publish" is turned into "publish --help", so each command describes itself through one
    // path. Further words after the command are dropped, and an unknown name falls through to the
    // error below.
    if (name == "help" && !args.empty()) {
        name = args[0];
        args = {"--help"};
    } else if (exshell::IsHelp(name) || name == "help") {
        std::fputs(kUsage, stdout);
        return exshell::kExitOk;
    }
    for (const Command& c : kCommands) {
        if (name == c.name)
            return c.fn(args);
    }
    std::fprintf(stderr, "exshell: unknown command '%s'\n\n%s", name.c_str(), kUsage);
    return exshell::kExitUsage;
}
