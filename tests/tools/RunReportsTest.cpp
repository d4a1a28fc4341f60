// `exshell run --fast` with field reports to a collector that takes the connection and never
// answers: the start is not held up in virtual time (which waits for every transfer before a
// frame) and the report stays queued in the data folder for the next start.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "exshell/ContentServer.h"
#include "exshell/Publisher.h"
#include "support/Process.h"
#include "support/TestSupport.h"

namespace {

using testing_support::ExshellPath;
using testing_support::RunProcess;

// A collector that listens, so the POST is taken and sent, but never accepts or answers; or,
// with `refuse`, a port bound without listening, so every connection is refused at once.
class DeadCollector {
  public:
    explicit DeadCollector(bool refuse) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
            (refuse || ::listen(fd_, 8) == 0) &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len) == 0)
            port_ = ntohs(at.sin_port);
    }
    ~DeadCollector() { ::close(fd_); }
    DeadCollector(const DeadCollector&) = delete;
    DeadCollector& operator=(const DeadCollector&) = delete;
    int port() const { return port_; }

  private:
    int fd_;
    int port_ = 0;
};

TEST(RunReports, ACollectorThatIsDownDoesNotHoldUpAStartInVirtualTime) {
    testing_support::TempDir project, served, app;
    exshell::ContentServer server;
    std::string error;
    ASSERT_TRUE(server.start(served.path(), "127.0.0.1", 0, nullptr, &error)) << error;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
    project.write("scripts/ex/main.lua", "ExCallC('@U,ready')\n");
    project.write("content.json", R"({"version": "1", "scripts": {"folder": "scripts"}})");
    exshell::PublishOptions options;
    options.projectFile = project.path() + "content.json";
    options.outDir = served.path();
    options.url = url;
    exshell::PublishReport report;
    ASSERT_TRUE(exshell::Publish(options, &report)) << report.error;

    for (bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "refuses connections" : "never answers");
        testing_support::TempDir data, events;
        DeadCollector collector(refuse);
        ASSERT_GT(collector.port(), 0);
        const std::string reportUrl =
            "http://127.0.0.1:" + std::to_string(collector.port()) + "/_exshell/report";
        app.write("init/init.json",
                  R"({"url": ")" + url +
                      R"(", "version": "1", "lua_hot": true, "res_hot": false, )"
                      R"("lua_config": "lua_config.json", "lua_rollback": true, "report_url": ")" +
                      reportUrl + "\"}");

        // Game time goes on past the report: a run that waited for it would end at --real-seconds
        // (status 5) instead of at --seconds (status 124).
        auto r = RunProcess(ExshellPath(),
                            {"run", app.path(), "--data", data.path(), "--fast", "--seconds", "5",
                             "--real-seconds", "30", "--events", events.path() + "events"},
                            60);
        EXPECT_EQ(r.exitCode, 124) << r.err;
        EXPECT_NE(r.err.find("stopped after 5 seconds of game time"), std::string::npos) << r.err;
        std::ifstream queue(data.path() + ".reports");
        std::string line, last;
        int lines = 0;
        while (std::getline(queue, line)) {
            ++lines;
            last = line;
        }
        EXPECT_EQ(lines, 1) << "the install's report waits for the next start";
        EXPECT_NE(last.find("\"outcome\":\"installed\""), std::string::npos) << last;
        EXPECT_NE(last.find("\"release\":\"" + report.md5 + "\""), std::string::npos) << last;
        // The report is no download of the game's: the events name the package, not the report.
        std::ifstream in(events.path() + "events");
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find(report.md5 + ".zip\",\"result\":\"ok\""), std::string::npos) << text;
        EXPECT_EQ(text.find("_exshell/report"), std::string::npos) << text;
    }
}

}  // namespace
