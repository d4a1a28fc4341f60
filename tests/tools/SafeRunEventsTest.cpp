// The safe-update events of `exshell run --events`: "rollback" when the last good script package
// replaces the one on trial, "offline-start" when the kept package starts the game without the
// content server. Each test runs the real program against a real loopback content server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <rapidjson/document.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "exshell/ContentServer.h"
#include "exshell/FileIo.h"
#include "exshell/Publisher.h"
#include "exshell/RunWatch.h"
#include "support/Process.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

using testing_support::ExshellPath;
using testing_support::RunProcess;

// One line of the event stream: its name and its text keys.
struct Event {
    std::string name;
    std::string digest, reason, result, rollback;
};

// Holds a stopped server's port bound without listening: a connection to it is refused, and no
// other test's server can take the port over (tests run in parallel, and a port just freed may go
// to the next server that asks for any).
class RefusedPort {
  public:
    explicit RefusedPort(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<uint16_t>(port));
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    }
    ~RefusedPort() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    RefusedPort(const RefusedPort&) = delete;
    RefusedPort& operator=(const RefusedPort&) = delete;
    bool bound() const { return bound_; }

  private:
    int fd_;
    bool bound_ = false;
};

// A script project published into its own served folder, an app package pointed at the server,
// and the app's data folder.
class SafeRun : public testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server_.start(served_.path(), "127.0.0.1", 0, nullptr, &error)) << error;
        port_ = server_.port();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void writeInit(bool rollback, bool offline) {
        app_.write(
            "init/init.json",
            std::string(R"({"url": ")") + url() +
                R"(", "version": "1", "lua_hot": true, "res_hot": false, "lua_config": "lua_config.json", )" +
                R"("lua_rollback": )" + (rollback ? "true" : "false") + R"(, "lua_offline": )" +
                (offline ? "true" : "false") + "}");
    }

    // Publishes `main` as the package's main script; returns the package's digest.
    std::string publish(const std::string& main) {
        project_.write("scripts/ex/main.lua", main);
        project_.write("content.json", R"({"version": "1", "scripts": {"folder": "scripts"}})");
        exshell::PublishOptions options;
        options.projectFile = project_.path() + "content.json";
        options.outDir = served_.path();
        options.url = url();
        exshell::PublishReport report;
        EXPECT_TRUE(exshell::Publish(options, &report)) << report.error;
        return report.md5;
    }

    // One start to its outcome; the events it wrote, in order. The last line on standard error is
    // kept in lastLine_.
    std::vector<Event> run(int expectStatus, const std::string& data) {
        const std::string file = events_.path() + "events" + std::to_string(runs_++);
        auto r = RunProcess(ExshellPath(),
                            {"run", app_.path(), "--data", data, "--fast", "--until-started", "--seconds",
                             "30", "--events", file},
                            60);
        EXPECT_EQ(r.exitCode, expectStatus) << r.err;
        const std::string err = r.err.substr(0, r.err.find_last_not_of('\n') + 1);
        lastLine_ = err.substr(err.rfind('\n') + 1);
        std::string text;
        EXPECT_TRUE(exshell::ReadWholeFile(file, &text));
        std::vector<Event> events;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            rapidjson::Document doc;
            doc.Parse(line.c_str());
            EXPECT_FALSE(doc.HasParseError() || !doc.IsObject()) << line;
            if (doc.HasParseError() || !doc.IsObject())
                continue;
            Event e;
            e.name = doc["event"].GetString();
            auto text_of = [&doc](const char* key) {
                auto it = doc.FindMember(key);
                return it != doc.MemberEnd() && it->value.IsString() ? std::string(it->value.GetString())
                                                                     : std::string();
            };
            e.digest = text_of("digest");
            e.reason = text_of("reason");
            e.result = text_of("result");
            e.rollback = text_of("rollback");
            events.push_back(e);
        }
        return events;
    }
    std::vector<Event> run(int expectStatus) { return run(expectStatus, data_.path()); }

    static std::vector<Event> Named(const std::vector<Event>& events, const std::string& name) {
        std::vector<Event> out;
        for (const Event& e : events) {
            if (e.name == name)
                out.push_back(e);
        }
        return out;
    }
    // The event names from the first main script's start on.
    static std::vector<std::string> MainScriptNames(const std::vector<Event>& events) {
        std::vector<std::string> names;
        for (const Event& e : events) {
            if (!names.empty() || e.name == "main-script-started")
                names.push_back(e.name == "main-script" ? "main-script " + e.result : e.name);
        }
        return names;
    }

    exshell::ContentServer server_;
    int port_ = 0;
    testing_support::TempDir project_, served_, app_, data_, events_;
    int runs_ = 0;
    std::string lastLine_;
};

const char kReady[] = "ExCallC('@U,ready')\n";

TEST_F(SafeRun, AMainScriptErrorWritesARollbackAndTheGoodPackageStarts) {
    writeInit(true, false);
    publish(kReady);
    const std::vector<Event> clean = run(0);
    EXPECT_TRUE(Named(clean, "rollback").empty());
    EXPECT_EQ(Named(clean, "exit")[0].reason, "started");
    EXPECT_EQ(lastLine_, "exshell run: started: the main script ran");

    const std::string bad = publish("error('boom')\n");
    const std::vector<Event> events = run(exshell::kRunRolledBack);
    const std::vector<Event> rollbacks = Named(events, "rollback");
    ASSERT_EQ(rollbacks.size(), 1u);
    EXPECT_EQ(rollbacks[0].digest, bad);
    EXPECT_EQ(rollbacks[0].reason.rfind("main script error: ", 0), 0u) << rollbacks[0].reason;
    EXPECT_NE(rollbacks[0].reason.find("boom"), std::string::npos) << rollbacks[0].reason;
    // The good package's main script runs after the rollback; the start still counts as rolled
    // back, so that a CI job sees the release fail.
    EXPECT_EQ(MainScriptNames(events),
              (std::vector<std::string>{"main-script-started", "main-script error", "rollback",
                                        "main-script-started", "main-script ok", "exit"}));
    const Event exit = Named(events, "exit")[0];
    EXPECT_EQ(exit.reason, "rolled back");
    EXPECT_EQ(exit.digest, bad);
    EXPECT_EQ(exit.rollback, rollbacks[0].reason);
    EXPECT_EQ(lastLine_, "exshell run: rolled back: the script package " + bad + " did not start (" +
                             rollbacks[0].reason + "); the last good one's main script ran");

    // The next start runs the good package again without a trial: a clean start.
    const std::vector<Event> after = run(0);
    EXPECT_TRUE(Named(after, "rollback").empty());
    EXPECT_EQ(Named(after, "exit")[0].reason, "started");
}

TEST_F(SafeRun, APackageNotReadyBeforeTheNextStartWritesARollback) {
    writeInit(true, false);
    publish(kReady);
    run(0);
    const std::string unready = publish("luaprint('never ready')\n");
    EXPECT_TRUE(Named(run(0), "rollback").empty());

    const std::vector<Event> events = run(exshell::kRunRolledBack);
    const std::vector<Event> rollbacks = Named(events, "rollback");
    ASSERT_EQ(rollbacks.size(), 1u);
    EXPECT_EQ(rollbacks[0].digest, unready);
    EXPECT_EQ(rollbacks[0].reason, "not ready before restart");
    EXPECT_EQ(Named(events, "exit")[0].digest, unready);
    EXPECT_EQ(Named(events, "exit")[0].rollback, "not ready before restart");
    // Found during the script update, before any main script runs.
    EXPECT_EQ(MainScriptNames(events),
              (std::vector<std::string>{"main-script-started", "main-script ok", "exit"}));
}

TEST_F(SafeRun, TheServerDownAfterAGoodRunWritesAnOfflineStart) {
    writeInit(false, true);
    const std::string digest = publish(kReady);
    EXPECT_TRUE(Named(run(0), "offline-start").empty());

    server_.stop();
    RefusedPort down(port_);
    ASSERT_TRUE(down.bound());
    const std::vector<Event> events = run(0);
    const std::vector<Event> offline = Named(events, "offline-start");
    ASSERT_EQ(offline.size(), 1u);
    EXPECT_EQ(offline[0].digest, digest);
    ASSERT_GE(Named(events, "step").size(), 2u);
    EXPECT_EQ(Named(events, "step")[1].result, "ok") << "the script step goes on with the kept package";

    // Without a kept package the start stops at the script step, with no such event.
    testing_support::TempDir fresh;
    const std::vector<Event> none = run(3, fresh.path());
    EXPECT_TRUE(Named(none, "offline-start").empty());
}

}  // namespace
