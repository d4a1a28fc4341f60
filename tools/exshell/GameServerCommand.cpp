/*
 * Hands the arguments to GameServerMain as a main-style argc and argv, or, in a build without the
 * game server, answers help and fails otherwise.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "exshell/Cli.h"

#if EXSHELL_HAVE_GAMESERVER
#include "gameserver/GameServerMain.h"
#endif

namespace exshell {

int GameServerCommand(const std::vector<std::string>& args) {
#if EXSHELL_HAVE_GAMESERVER
    std::vector<std::string> owned;
    owned.push_back("exshell game-server");
    owned.insert(owned.end(), args.begin(), args.end());
    // These pointers lead into owned's strings, so owned must be complete before this and outlive
    // the call.
    std::vector<char*> argv;
    argv.reserve(owned.size() + 1);
    for (auto& s : owned)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    return GameServerMain(static_cast<int>(owned.size()), argv.data());
#else
    for (const auto& a : args) {
        if (IsHelp(a)) {
            std::puts("usage: exshell game-server [OPTIONS]\n\nThe game server is not part of this build.");
            return kExitOk;
        }
    }
    return Failure("game-server", "the game server is not part of this build");
#endif
}

}  // namespace exshell
