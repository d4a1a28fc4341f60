// `exshell run --ca-file`: a run against an HTTPS content server whose certificate a private CA
// signed. The real program against a real TLS server on loopback.
#include <gtest/gtest.h>

#include <string>

#include "exshell/Publisher.h"
#include "support/HttpTestServer.h"
#include "support/Process.h"
#include "support/TestCert.h"
#include "support/TestSupport.h"

namespace {

using testing_support::ExshellPath;
using testing_support::RunProcess;

TEST(RunCaFile, ThePrivateCaOfTheServerIsTrustedOnlyWhenGiven) {
    testing_support::TempDir certs, project, served, app, data;
    const TestCertFiles cert = MakeTestCert(certs.path(), "local", "127.0.0.1");
    ASSERT_FALSE(cert.caFile.empty());
    testing_support::HttpTestServer server(served.path(),
                                           testing_support::HttpTls{cert.certFile, cert.keyFile});
    ASSERT_TRUE(server.start());

    project.write("scripts/ex/main.lua", "ExCallC('@U,ready')\n");
    project.write("content.json", R"({"version": "1", "scripts": {"folder": "scripts"}})");
    exshell::PublishOptions options;
    options.projectFile = project.path() + "content.json";
    options.outDir = served.path();
    options.url = server.url();
    exshell::PublishReport report;
    ASSERT_TRUE(exshell::Publish(options, &report)) << report.error;
    app.write("init/init.json",
              R"({"url": ")" + server.url() +
                  R"(", "version": "1", "lua_hot": true, "lua_config": "lua_config.json"})");

    auto run = [&](const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"run",     app.path(),        "--data",    data.path(), "--fast",
                                         "--fresh", "--until-started", "--seconds", "30"};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunProcess(ExshellPath(), args, 60);
    };

    // The system's CAs do not know the private one: the descriptor is never fetched.
    const auto untrusted = run({});
    EXPECT_EQ(untrusted.exitCode, 3) << untrusted.err;
    EXPECT_NE(untrusted.err.find("start failed at step 2 (script update), code 2: GET " + server.url() +
                                 "/1/lua_config.json: SSL certificate problem"),
              std::string::npos)
        << untrusted.err;

    const auto trusted = run({"--ca-file", cert.caFile});
    EXPECT_EQ(trusted.exitCode, 0) << trusted.err;
    EXPECT_NE(trusted.err.find("exshell run: started: the main script ran"), std::string::npos)
        << trusted.err;

    // A bundle that cannot be read is bad usage, named, before anything starts.
    for (const std::string& bad : {certs.path() + "missing.pem", certs.path()}) {
        const auto refused = run({"--ca-file", bad});
        EXPECT_EQ(refused.exitCode, 2) << refused.err;
        EXPECT_NE(refused.err.find("'" + bad + "'"), std::string::npos) << refused.err;
        EXPECT_EQ(refused.err.find("data folder"), std::string::npos) << refused.err;
    }
}

}  // namespace
