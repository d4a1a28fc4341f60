// The entry of the serve module: the content server and its HTTP library live in a module of
// their own that the host program opens only for `exshell serve`, so that no other command
// (`run` above all) loads them at its start.
#include <string>
#include <vector>

#include "exshell/Cli.h"

extern "C" __attribute__((visibility("default"))) int ExShellServeMain(const std::vector<std::string>* args) {
    return exshell::ServeCommand(*args);
}

extern "C" __attribute__((visibility("default"))) int ExShellReleasesMain(
    const std::vector<std::string>* args) {
    return exshell::ReleasesCommand(*args);
}
