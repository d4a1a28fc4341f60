#include <gtest/gtest.h>

#include <csignal>

#include <string>
#include <vector>

#include "kiv/ImageDecoder.h"
#include "support/Process.h"
#include "support/TestSupport.h"

namespace {

using testing_support::ExshellPath;
using testing_support::RunProcess;

// The rows follow one convention for exitCode: 0 for help, 2 for a command line that is itself
// wrong, 1 for a well-formed one whose path cannot be used.
struct CliCase {
    std::vector<std::string> args;
    int exitCode;
    const char* mentions;  // expected on standard error (or output for help)
};

TEST(Cli, UsageHelpAndErrors) {
    testing_support::TempDir dir;
    const std::vector<CliCase> cases = {
        {{}, 2, "usage: exshell COMMAND"},
        {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{"--help"}, 0, "scramble FILE..."},
        {{"scramble"}, 2, "no file given"},
        {{"scramble", "--fast"}, 2, "unknown option '--fast'"},
        {{"scramble", "--help"}, 0, "usage: exshell scramble"},
        {{"scramble", dir.path() + "missing.png"}, 1, "cannot read"},
        {{"scramble", dir.path()}, 1, "cannot read"},
        {{"serve"}, 2, "no folder given"},
        {{"serve", "--help"}, 0, "usage: exshell serve"},
        {{"serve", dir.path(), "--port"}, 2, "--port needs a value"},
        {{"serve", dir.path(), "--port", "http"}, 2, "bad port 'http'"},
        {{"serve", dir.path(), "--port", "70000"}, 2, "bad port '70000'"},
        {{"serve", dir.path(), dir.path()}, 2, "more than one folder"},
        {{"serve", dir.path() + "nope"}, 1, "is not a folder"},
        {{"game-server", "--help"}, 0, "game-server"},
        {{"publish", "--help"}, 0, "usage: exshell publish"},
        {{"publish", "a.json", "b.json"}, 2, "more than one project file"},
        {{"publish", "a.json", "--bogus"}, 2, "unknown option '--bogus'"},
    };
    for (const auto& c : cases) {
        auto r = RunProcess(ExshellPath(), c.args, 30);
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        EXPECT_EQ(r.exitCode, c.exitCode) << joined << "\n" << r.err;
        // Both streams are searched as one text, so a row does not pin down which of them carries
        // its message.
        EXPECT_NE((r.out + r.err).find(c.mentions), std::string::npos) << joined << "\n" << r.out << r.err;
    }
}

// The first line names an address a URL can hold; SIGTERM ends the server with status 0.
TEST(Cli, ServeNamesItsAddressAndStopsOnSigterm) {
    testing_support::TempDir dir;
    struct Case {
        const char* host;
        const char* shown;
    };
    for (const Case& c : {Case{"127.0.0.1", " at http://127.0.0.1:"}, Case{"::1", " at http://[::1]:"}}) {
        // Port 0 has the system choose a free port, so the expected text stops just before the
        // number.
        auto r = RunProcess(ExshellPath(), {"serve", dir.path(), "--port", "0", "--host", c.host}, 30, {},
                            [](const testing_support::ProcessResult& sofar) {
                                // Zero lets the child run on. The signal waits for the serving
                                // line, since a child stopped earlier would leave no address to
                                // check.
                                return sofar.out.find("serving ") != std::string::npos ? SIGTERM : 0;
                            });
        if (r.exitCode == 1 && r.err.find("cannot listen") != std::string::npos && c.host[0] == ':')
            continue;  // no IPv6 loopback on this machine
        EXPECT_EQ(r.exitCode, 0) << c.host << "\n" << r.err;
        EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
    }
}

TEST(Cli, ScrambleIsTheImageTransformAndItsOwnInverse) {
    testing_support::TempDir dir;
    std::string plain = "\x89PNG\r\n\x1a\n plain bytes of a picture";
    std::string a = dir.write("a.png", plain);
    std::string b = dir.write("b.png", plain + plain);
    auto r = RunProcess(ExshellPath(), {"scramble", a, b});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("scrambled " + a), std::string::npos) << r.out;

    std::string expected = plain;
    Kiv::ImageDecoder::Apply(reinterpret_cast<unsigned char*>(expected.data()), expected.size());
    EXPECT_EQ(dir.read("a.png"), expected);
    EXPECT_EQ(dir.read("b.png").substr(0, plain.size()), expected);

    ASSERT_EQ(RunProcess(ExshellPath(), {"scramble", a}).exitCode, 0);
    EXPECT_EQ(dir.read("a.png"), plain);
}

}  // namespace
