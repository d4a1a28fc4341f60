// `exshell --version` and `exshell help COMMAND`, from the real program.
#include <gtest/gtest.h>

#include <string>

#include "support/Process.h"

namespace {

using testing_support::ExshellPath;
using testing_support::RunProcess;

// "exshell X.Y.Z\n" with X, Y and Z numbers. Not with std::regex: its code compiled into this
// program would take the place of the HTTP server library's own copy, which the race checker
// then reports racing in the server's threads.
bool IsVersionLine(const std::string& line) {
    const std::string prefix = "exshell ";
    if (line.compare(0, prefix.size(), prefix) != 0 || line.empty() || line.back() != '\n')
        return false;
    int numbers = 0;
    bool inNumber = false;
    for (size_t i = prefix.size(); i + 1 < line.size(); ++i) {
        const char c = line[i];
        if (c >= '0' && c <= '9') {
            numbers += !inNumber;
            inNumber = true;
        } else if (c == '.' && inNumber) {
            inNumber = false;
        } else {
            return false;
        }
    }
    return numbers == 3 && inNumber;
}

TEST(CliVersionHelp, VersionIsOneLineOnStandardOutput) {
    auto r = RunProcess(ExshellPath(), {"--version"}, 30);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(IsVersionLine(r.out)) << r.out;
    EXPECT_EQ(r.err, "");
}

TEST(CliVersionHelp, HelpCommandIsTheCommandsOwnHelp) {
    for (const char* command : {"run", "publish", "serve", "scramble", "game-server"}) {
        auto viaHelp = RunProcess(ExshellPath(), {"help", command}, 30);
        auto viaOption = RunProcess(ExshellPath(), {command, "--help"}, 30);
        EXPECT_EQ(viaHelp.exitCode, 0) << command;
        EXPECT_EQ(viaHelp.out, viaOption.out) << command;
        EXPECT_NE(viaHelp.out.find(command), std::string::npos) << command;
    }
    auto general = RunProcess(ExshellPath(), {"help"}, 30);
    EXPECT_EQ(general.exitCode, 0);
    EXPECT_NE(general.out.find("exshell help COMMAND"), std::string::npos) << general.out;
    auto unknown = RunProcess(ExshellPath(), {"help", "frobnicate"}, 30);
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_NE(unknown.err.find("unknown command 'frobnicate'"), std::string::npos) << unknown.err;
}

}  // namespace
