// Subcommands whose parts are not built yet.
#include "exshell/Cli.h"

namespace exshell {

int RunCommand(const std::vector<std::string>&) {
    return Failure("run", "not available in this build");
}

}  // namespace exshell
