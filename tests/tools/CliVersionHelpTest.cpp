// `exshell --version` and `exshell help COMMAND`, from the real program.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/Process.h"

namespace {

using testing_support::ExshellPath;
using testing_support::RunProcess;

TEST(CliVersionHelp, VersionIsOneLineOnStandardOutput) {
    auto r = RunProcess(ExshellPath(), {"--version"}, 30);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(std::regex_match(r.out, std::regex("exshell [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << r.out;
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
