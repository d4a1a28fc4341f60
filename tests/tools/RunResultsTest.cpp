// What `exshell run` tells a CI job and a person: exit statuses, the event stream, the data
// folder it owns, repeatable --fast runs and log filters. Each test runs the real program.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <rapidjson/document.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "exshell/ContentServer.h"
#include "exshell/FileIo.h"
#include "exshell/Publisher.h"
#include "support/Process.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

using testing_support::ExshellPath;
using testing_support::RunProcess;

// Plain substring search, used for lines that must show and, negated, for lines that must not. An
// empty `what` is found in any text, so a check with one proves nothing.
bool Has(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

// The demo's content published into `work`/public and served on loopback; its app package
// copied to `work`/app and pointed at the server.
class DemoContent {
  public:
    // Keeps a reference to `work`, not a copy, so the TempDir has to be declared before this
    // object and outlive it.
    explicit DemoContent(const testing_support::TempDir& work) : work_(work) {}

    // The order matters: the server starts first because its port is part of the URL that Publish
    // and the app's init.json need. Returns false with `*error` set when a step it checks fails.
    // Call it once per `work`: fs::copy is given no overwrite option and throws on files that are
    // already there.
    bool start(std::string* error) {
        const std::string demo = testing_support::SourceDir() + "/examples/demo/";
        fs::create_directories(work_.path() + "public");
        // Port 0 leaves the choice of a free port to the system, so tests can run side by side;
        // the port is read back below.
        if (!server_.start(work_.path() + "public", "127.0.0.1", 0, nullptr, error))
            return false;
        url_ = "http://127.0.0.1:" + std::to_string(server_.port());
        exshell::PublishOptions options;
        options.projectFile = demo + "content/content.json";
        options.outDir = work_.path() + "public";
        options.url = url_;
        exshell::PublishReport report;
        if (!exshell::Publish(options, &report)) {
            *error = report.error;
            return false;
        }
        // A copy, because init.json is rewritten below and the demo in the source tree has to keep
        // its own address.
        fs::copy(demo + "app", app(), fs::copy_options::recursive);
        std::string init;
        exshell::ReadWholeFile(app() + "init/init.json", &init);
        // The address is searched for as text, so it must stand in the demo's init.json exactly
        // like this. An init that stayed empty has no such address either and ends in the error
        // below.
        const size_t at = init.find("http://127.0.0.1:8080");
        if (at == std::string::npos) {
            *error = "the demo's init.json names no server";
            return false;
        }
        init.replace(at, std::string("http://127.0.0.1:8080").size(), url_);
        work_.write("app/init/init.json", init);
        return true;
    }

    std::string app() const { return work_.path() + "app/"; }
    // Empty until start() has got the server running.
    const std::string& url() const { return url_; }

  private:
    const testing_support::TempDir& work_;
    exshell::ContentServer server_;
    std::string url_;
};

// Splits at newlines and drops them. A final newline adds no empty line: "a\nb\n" gives two lines.
// A blank line in the middle is kept as an empty string, which the event stream test then rejects
// as JSON.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Each --until-started status from an app package that ends its start that way.
TEST(RunResults, UntilStartedEndsWithTheStatusOfTheStart) {
    testing_support::TempDir work;
    // Serves a folder with nothing in it, so a start that asks for a descriptor gets through to a
    // server and still fails.
    exshell::ContentServer empty;
    std::string error;
    fs::create_directories(work.path() + "empty");
    ASSERT_TRUE(empty.start(work.path() + "empty", "127.0.0.1", 0, nullptr, &error)) << error;
    const std::string url = "http://127.0.0.1:" + std::to_string(empty.port());

    // `init` is the file's text, except for the words "LUA" and "RES": the loop swaps those for a
    // configuration that holds the server's URL, which a plain literal cannot.
    struct Case {
        const char* name;
        const char* init;  // init/init.json, or nullptr for none
        const char* main;  // lua/ex/main.lua, or nullptr for none
        int status;
        std::string line;  // in standard error
    };
    // A named string, because the cases keep its c_str() pointer and it has to live as long as
    // they do.
    const std::string plain = R"({"lua_hot": false, "res_hot": false})";
    // Status 0 is a finished start, 3 a failed step and 4 a main script that raised or is absent.
    // In the failures at steps 1 to 3 the code equals the step. "RES" turns lua_hot off, so that
    // start gets past step 2 and fails at step 3.
    const std::vector<Case> cases = {
        {"runs", plain.c_str(), "luaprint('up')\n", 0, "exshell run: started: the main script ran\n"},
        {"no configuration", nullptr, nullptr, 3,
         "exshell run: start failed at step 1 (configuration), code 1: init/init.json is missing\n"},
        {"configuration not JSON", "{", nullptr, 3,
         "exshell run: start failed at step 1 (configuration), code 1: init/init.json is not JSON: "},
        {"scripts not served", "LUA", nullptr, 3,
         "exshell run: start failed at step 2 (script update), code 2: GET " + url + "/1/lua_config.json: "},
        {"resources not served", "RES", "luaprint('up')\n", 3,
         "exshell run: start failed at step 3 (resource update), code 3: GET " + url +
             "/1/res_config.json: "},
        {"main raises", plain.c_str(), "error('the game broke')\n", 4,
         "exshell run: the main script raised an error: "},
        {"no main script", plain.c_str(), nullptr, 4, "exshell run: the main script raised an error: "},
    };
    for (const Case& c : cases) {
        testing_support::TempDir app, data;
        // A null init becomes an empty string here, but the test on c.init below still keeps the
        // file from being written: a missing file and an empty one are different cases.
        std::string init = c.init ? c.init : "";
        if (init == "LUA")
            init =
                R"({"lua_hot": true, "res_hot": false, "version": "1", "lua_config": "lua_config.json", "url": ")" +
                url + "\"}";
        if (init == "RES")
            init =
                R"({"lua_hot": false, "res_hot": true, "version": "1", "res_config": "res_config.json", "url": ")" +
                url + "\"}";
        if (c.init)
            app.write("init/init.json", init);
        if (c.main)
            app.write("lua/ex/main.lua", c.main);
        // --seconds is a backstop here: the start's own outcome should end the run long before 30
        // seconds of game time.
        auto r = RunProcess(
            ExshellPath(),
            {"run", app.path(), "--data", data.path(), "--fast", "--until-started", "--seconds", "30"}, 60);
        EXPECT_EQ(r.exitCode, c.status) << c.name << "\n" << r.err;
        EXPECT_TRUE(Has(r.err, c.line)) << c.name << "\n" << r.err;
        // Both time limits announce themselves with "stopped after", so this shows that the start
        // ended the run and not the clock.
        EXPECT_FALSE(Has(r.err, "stopped after")) << c.name << "\n" << r.err;
    }
    // The raised error is named.
    testing_support::TempDir app, data;
    app.write("init/init.json", plain);
    app.write("lua/ex/main.lua", "error('the game broke')\n");
    auto r = RunProcess(ExshellPath(),
                        {"run", app.path(), "--data", data.path(), "--fast", "--until-started"}, 60);
    // Two searches, because whatever the program puts between the prefix and the script's message
    // is left open.
    EXPECT_TRUE(Has(r.err, "raised an error: ") && Has(r.err, "the game broke\n")) << r.err;

    // --seconds still bounds a start that never ends.
    testing_support::TempDir slow, slowData;
    // This package has no main script, so a start that got through would end with status 4, as in
    // the table above. Status 124 therefore shows that the flash delay was still holding the start
    // when 2 seconds of game time were up.
    slow.write("init/init.json", plain);
    slow.write("init/flash.json", R"({"flashes": ["a.png"], "delay": 100})");
    r = RunProcess(
        ExshellPath(),
        {"run", slow.path(), "--data", slowData.path(), "--fast", "--until-started", "--seconds", "2"}, 60);
    EXPECT_EQ(r.exitCode, 124) << r.err;
}

// The demo's event stream: one JSON object per line, each with its game time and name, in the
// order the start went.
TEST(RunResults, TheDemoEventStream) {
    testing_support::TempDir work;
    DemoContent content(work);
    std::string error;
    ASSERT_TRUE(content.start(&error)) << error;
    // The demo leaves by itself well within the 120 seconds, which is why status 0 is expected and
    // not 124.
    auto r =
        RunProcess(ExshellPath(),
                   {"run", content.app(), "--data", work.path() + "data", "--fast", "--seconds", "120",
                    "--events", work.path() + "events", "--screenshot-at", "1.7:" + work.path() + "shot.png"},
                   90);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::string text;
    ASSERT_TRUE(exshell::ReadWholeFile(work.path() + "events", &text));
    std::vector<std::string> names;
    double last = 0;
    int downloads = 0, stepsOk = 0;
    for (const std::string& line : Lines(text)) {
        rapidjson::Document doc;
        doc.Parse(line.c_str());
        ASSERT_FALSE(doc.HasParseError()) << line;
        // Has to be an ASSERT: the lines below index `doc` by these names, and rapidjson does not
        // allow looking up a member that is not there.
        ASSERT_TRUE(doc.IsObject() && doc.HasMember("t") && doc["t"].IsNumber() && doc.HasMember("event") &&
                    doc["event"].IsString())
            << line;
        // Equal times are allowed, since several events can fall in one frame; going back is not.
        EXPECT_GE(doc["t"].GetDouble(), last) << line;
        last = doc["t"].GetDouble();
        const std::string name = doc["event"].GetString();
        names.push_back(name);
        if (name == "download") {
            EXPECT_STREQ(doc["result"].GetString(), "ok") << line;
            EXPECT_EQ(doc["status"].GetInt(), 200) << line;
            // rfind with position 0 tests for a prefix. The added slash ends the port: without it,
            // port 4012 would also match an address at port 40123.
            EXPECT_EQ(std::string(doc["url"].GetString()).rfind(content.url() + "/", 0), 0u) << line;
            ++downloads;
        } else if (name == "step") {
            EXPECT_STREQ(doc["result"].GetString(), "ok") << line;
            // Steps have to come as 1, 2, 3: with one step counted the next must be 2, so a
            // repeated or skipped number fails here.
            EXPECT_EQ(doc["step"].GetInt(), stepsOk + 1) << line;
            ++stepsOk;
        } else if (name == "screenshot") {
            EXPECT_EQ(doc["file"].GetString(), work.path() + "shot.png") << line;
            EXPECT_STREQ(doc["result"].GetString(), "ok") << line;
        } else if (name == "run") {
            EXPECT_TRUE(doc["fast"].GetBool()) << line;
            EXPECT_EQ(doc["data"].GetString(), work.path() + "data") << line;
        } else if (name == "exit") {
            EXPECT_EQ(doc["status"].GetInt(), 0) << line;
            EXPECT_STREQ(doc["reason"].GetString(), "left") << line;
        }
    }
    EXPECT_EQ(stepsOk, 3);
    EXPECT_GE(downloads, 5);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "run");
    EXPECT_EQ(names.back(), "exit");
    // Gives the position of the first event of that name, or names.size() when there is none.
    auto index = [&names](const std::string& name) {
        return std::find(names.begin(), names.end(), name) - names.begin();
    };
    // These comparisons also prove that the events exist: a missing one has the index
    // names.size(), which is less than no other index.
    EXPECT_LT(index("step"), index("main-script-started"));
    EXPECT_LT(index("main-script-started"), index("main-script"));
    EXPECT_LT(index("main-script"), index("exit"));
    // The screenshot's place in the order is left open; it just has to be there.
    EXPECT_NE(index("screenshot"), static_cast<long>(names.size()));

    // The same stream on standard output.
    auto out = RunProcess(
        ExshellPath(),
        {"run", content.app(), "--data", work.path() + "data", "--fast", "--until-started", "--events", "-"},
        90);
    EXPECT_EQ(out.exitCode, 0) << out.err;
    EXPECT_TRUE(Has(out.out, "\"event\":\"main-script\",\"result\":\"ok\"}\n")) << out.out;
    // --until-started ends this run, so the reason is "started", where the run above that went on
    // to the demo's own exit gave "left".
    EXPECT_TRUE(Has(out.out, "\"event\":\"exit\",\"status\":0,\"reason\":\"started\"}\n")) << out.out;
}

// Downloads and the Java stand-ins' answers cost no real-time luck under --fast: two runs of the
// demo to its exit (the SDK stand-in's answer makes it leave) draw the same pictures, the last one
// after that answer, and report the same events at the same game times, the exit's included.
TEST(RunResults, TwoFastRunsWithDownloadsAreTheSame) {
    testing_support::TempDir work;
    DemoContent content(work);
    std::string error;
    ASSERT_TRUE(content.start(&error)) << error;
    const std::vector<std::string> shotNames = {"a.png", "b.png", "exit.png"};
    // Indexed by run, then by picture; the 3 has to match the number of names in shotNames.
    std::string shots[2][3], events[2];
    for (int run = 0; run < 2; ++run) {
        // --fresh makes the second run download again instead of finding the first one's files.
        // Both runs use the same paths on purpose: the events name the data folder and the picture
        // files, so other paths would make the streams differ.
        auto r = RunProcess(
            ExshellPath(),
            {"run", content.app(), "--data", work.path() + "data", "--fresh", "--fast", "--seconds", "120",
             "--events", work.path() + "events", "--screenshot-at", "1.6:" + work.path() + shotNames[0],
             "--screenshot-at", "1.75:" + work.path() + shotNames[1], "--screenshot-on-exit",
             work.path() + shotNames[2]},
            90);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(Has(r.err, "demo: SDK answered 42\n")) << r.err;
        // Read before the next run, which writes to the same files. ASSERT stops the test, so a
        // picture that could not be read is never compared as an empty string.
        for (size_t i = 0; i < shotNames.size(); ++i)
            ASSERT_TRUE(exshell::ReadWholeFile(work.path() + shotNames[i], &shots[run][i])) << shotNames[i];
        ASSERT_TRUE(exshell::ReadWholeFile(work.path() + "events", &events[run]));
    }
    // EXPECT_TRUE on the comparison, not EXPECT_EQ, keeps the bytes of the pictures out of a
    // failure message.
    for (size_t i = 0; i < shotNames.size(); ++i)
        EXPECT_TRUE(shots[0][i] == shots[1][i]) << shotNames[i];
    EXPECT_EQ(events[0], events[1]);
    // Two streams without a download would be equal as well, so the downloads are checked for
    // themselves.
    EXPECT_TRUE(Has(events[0], "\"event\":\"download\"")) << events[0];
    EXPECT_TRUE(Has(events[0], "\"event\":\"exit\",\"status\":0,\"reason\":\"left\"}")) << events[0];
}

// Under --fast the stand-ins' delays are game time: the SDK stand-in in error mode answers the
// main script's request (at 0.5 s, after the start's first half second) at once, which shows an
// alert, and the alert policy answers it 1 s of game time later, however fast the frames run.
TEST(RunResults, TheJavaStandInsWaitInGameTime) {
    testing_support::TempDir app;
    app.write("init/init.json", R"({"lua_hot": false, "res_hot": false})");
    app.write("lua/ex/main.lua", "ExCallC('@T,pay,42')\n");
    // The alert shows at 0.5 s and is answered 1 s later, at 1.5 s. The two limits lie 0.05 s on
    // either side: at 1.45 the answer must be missing, at 1.55 it must be there.
    const struct {
        const char* seconds;
        bool answered;
    } cases[] = {{"1.45", false}, {"1.55", true}};
    for (const auto& c : cases) {
        testing_support::TempDir data;
        auto r = RunProcess(
            ExshellPath(),
            {"run", app.path(), "--data", data.path(), "--fast", "--seconds", c.seconds, "--events", "-"}, 60,
            {"JAVA_TOOL_OPTIONS=-Dexshell.sdk=error"});
        // Nothing in the script ends the run, so the game-time limit does in both cases.
        EXPECT_EQ(r.exitCode, 124) << c.seconds << "\n" << r.err;
        EXPECT_TRUE(Has(r.out, "{\"t\":0.5,\"event\":\"main-script\",\"result\":\"ok\"}\n")) << r.out;
        // The text is percent-encoded: %40 is the "@" of the script's "@T,pay,42".
        EXPECT_TRUE(Has(r.out, "[alert] Error: %40T,pay,42\n")) << c.seconds << "\n" << r.out;
        EXPECT_EQ(Has(r.out, "[alert] answered 0\n"), c.answered) << c.seconds << "\n" << r.out;
    }
}

// A transfer that never ends does not hang a --fast run: its real-time bound ends it.
TEST(RunResults, FastRunsHaveARealTimeBound) {
    // A server that takes connections and never answers.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0, so the system picks a free port; getsockname below reads it back into
    // `addr`.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening is enough: the system completes connections in the backlog without an accept(), so
    // the client connects, sends its request and waits for an answer that does not come.
    ASSERT_EQ(::listen(listener, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    testing_support::TempDir app, data;
    app.write("init/init.json",
              R"({"lua_hot": true, "res_hot": false, "version": "1", "url": ")" + url + "\"}");
    // Game time has to stand still while the transfer is open. If it ran on, its 30 seconds would
    // pass quickly under --fast and the status would be 124 instead of 5.
    auto r = RunProcess(ExshellPath(),
                        {"run", app.path(), "--data", data.path(), "--fast", "--real-seconds", "1",
                         "--seconds", "30", "--events", "-"},
                        60);
    ::close(listener);
    EXPECT_EQ(r.exitCode, 5) << r.err;
    EXPECT_TRUE(Has(r.err, "exshell run: stopped after 1 seconds of real time (--real-seconds)")) << r.err;
    // The event stream is closed properly even when the real-time bound ends the run, with the
    // same status as the process.
    EXPECT_TRUE(Has(r.out, "\"event\":\"exit\",\"status\":5,\"reason\":\"real time up\"}")) << r.out;
}

// Two app packages in folders of the same name get data folders of their own; --fresh empties
// one; a second run on a folder in use is refused.
TEST(RunResults, DataFoldersArePerAppLockedAndFreshOnRequest) {
    testing_support::TempDir work, home;
    for (const char* which : {"one/app/", "two/app/"}) {
        work.write(std::string(which) + "init/init.json", R"({"lua_hot": false, "res_hot": false})");
        work.write(std::string(which) + "lua/ex/main.lua", "luaprint('up')\n");
    }
    std::vector<std::string> folders;
    // The third entry is the first app again, written with a trailing slash, which must not give
    // it another data folder.
    for (const char* which : {"one/app", "two/app", "one/app/"}) {
        // No --data, so the program picks the folder itself; XDG_DATA_HOME keeps that choice
        // inside the test's own folder.
        auto r = RunProcess(ExshellPath(), {"run", work.path() + which, "--fast", "--until-started"}, 60,
                            {"XDG_DATA_HOME=" + home.path()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const std::string prefix = "exshell run: data folder ";
        const size_t at = r.err.find(prefix);
        ASSERT_NE(at, std::string::npos) << r.err;
        // The path runs from the end of the prefix to the end of the line. That works because
        // these runs have no --fresh, which would add " (emptied)" after the path.
        const size_t from = at + prefix.size();
        folders.push_back(r.err.substr(from, r.err.find('\n', at) - from));
        EXPECT_EQ(folders.back().rfind(home.path() + "exshell/app-", 0), 0u) << folders.back();
        EXPECT_TRUE(fs::is_directory(folders.back() + "/.lua")) << folders.back();
    }
    EXPECT_NE(folders[0], folders[1]);
    EXPECT_EQ(folders[0], folders[2]);

    // A file no run would write, so its absence afterwards shows that --fresh removed it.
    work.write("data/left-over", "x");
    auto fresh = RunProcess(ExshellPath(),
                            {"run", work.path() + "one/app", "--data", work.path() + "data", "--fresh",
                             "--fast", "--until-started"},
                            60);
    EXPECT_EQ(fresh.exitCode, 0) << fresh.err;
    EXPECT_FALSE(fs::exists(work.path() + "data/left-over"));
    EXPECT_TRUE(Has(fresh.err, "exshell run: data folder " + work.path() + "data (emptied)\n")) << fresh.err;

    // The second run starts while the first one runs in real time, and must not share its folder.
    testing_support::ProcessResult second;
    // Set once the second run has been started, since the callback is called again as output comes
    // in.
    bool tried = false;
    auto first = RunProcess(
        ExshellPath(), {"run", work.path() + "one/app", "--data", work.path() + "data", "--seconds", "30"},
        60, {}, [&](const testing_support::ProcessResult& sofar) {
            // The script's own line shows that the first run is fully up and holds the folder;
            // starting the second one earlier would be a race.
            if (tried || !Has(sofar.err, "V/PXPXHH-lua: up\n"))
                return 0;
            tried = true;
            // Runs to its end inside the callback, while the first run is still going. It asks for
            // --fresh as well, so the test can tell whether the folder is emptied before the lock
            // is checked.
            second = RunProcess(ExshellPath(),
                                {"run", work.path() + "two/app", "--data", work.path() + "data", "--fresh",
                                 "--fast", "--until-started"},
                                60);
            // The signal to send to the first run now that it is no longer needed; the 0 above
            // sends none. An interrupted run ends with status 0.
            return SIGINT;
        });
    // Without this, a first run that never printed its line would leave `second` unfilled and the
    // checks below would be about nothing.
    EXPECT_TRUE(tried) << first.err;
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(second.exitCode, 1) << second.err;
    EXPECT_TRUE(Has(second.err, "exshell run: the data folder '" + work.path() +
                                    "data' is in use by another run (process "))
        << second.err;
    EXPECT_TRUE(fs::exists(work.path() + "data/.lua")) << "the refused --fresh emptied the folder";
}

// The core's own warnings pass a filter at W that hides its ordinary lines.
TEST(RunResults, AWarningFilterShowsThePlainHttpLineAndHidesTheOrdinaryOnes) {
    testing_support::TempDir work;
    DemoContent demo(work);
    std::string error;
    ASSERT_TRUE(demo.start(&error)) << error;
    const std::string warning =
        "W/PXPXHH: script package over plain http: downloaded scripts are not protected in transit\n";
    // Cut off where the server's address follows; the check below appends it.
    const std::string ordinary = "V/PXPXHH: Found local game.zip, compare md5.............";
    for (bool filtered : {false, true}) {
        // A new data folder for each pass, so the filtered run goes through the same download as
        // the unfiltered one.
        testing_support::TempDir data;
        std::vector<std::string> args = {"run",       demo.app(), "--data",
                                         data.path(), "--fast",   "--until-started"};
        if (filtered)
            args.insert(args.end(), {"--log", "PXPXHH:W"});
        auto r = RunProcess(ExshellPath(), args, 60);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(Has(r.err, warning)) << r.err;
        EXPECT_EQ(Has(r.err, ordinary + demo.url()), !filtered) << r.err;
        // The colon and space end the tag, so lines of the script's own tag, "V/PXPXHH-lua: ", do
        // not count here.
        EXPECT_EQ(Has(r.err, "V/PXPXHH: "), !filtered) << r.err;
    }
}

// Log filters from --log and from EXSHELL_LOG; without them every line shows.
TEST(RunResults, LogFilters) {
    testing_support::TempDir app, data;
    app.write("init/init.json", R"({"lua_hot": false, "res_hot": false})");
    // The first line gives the script's log line. The second calls a function that does not exist,
    // which gives the engine's error line and status 4 in each case below.
    app.write("lua/ex/main.lua", "luaprint('from lua')\nengine.no_such_function()\n");
    // One recognisable piece of output for each of four tags, to see which of them a filter lets
    // through.
    const std::string lua = "V/PXPXHH-lua: from lua\n", core = "V/PXPXHH: frame size",
                      main = "D/main: ", engine = "[engine] Lua error: ";
    struct Case {
        std::vector<std::string> options;
        std::string env;
        std::vector<std::string> shown, hidden;
    };
    // One option can hold several filters, and repeated --log options add up. A tag without a
    // letter shows its D lines. Tags match whole: PXPXHH:W hides the core's V line but not
    // PXPXHH-lua. Priority letters may be lower case. In the last case --log overrides the
    // environment for the same tag, while the environment's *:S still hides the others.
    const std::vector<Case> cases = {
        {{}, "", {lua, core, main, engine}, {}},
        {{"--log", "PXPXHH-lua:V *:S"}, "", {lua}, {core, main, engine}},
        {{"--log", "*:S", "--log", "engine:I main"}, "", {engine, main}, {lua, core}},
        {{"--log", "PXPXHH:W"}, "", {lua, main, engine}, {core}},
        {{}, "EXSHELL_LOG=*:S PXPXHH:v", {core}, {lua, main, engine}},
        {{"--log", "PXPXHH:S"}, "EXSHELL_LOG=*:S PXPXHH:V", {}, {lua, core, main, engine}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"run",       app.path(), "--data",
                                         data.path(), "--fast",   "--until-started"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        std::vector<std::string> env;
        if (!c.env.empty())
            env.push_back(c.env);
        auto r = RunProcess(ExshellPath(), args, 60, env);
        EXPECT_EQ(r.exitCode, 4) << r.err;
        for (const std::string& s : c.shown)
            EXPECT_TRUE(Has(r.err, s)) << s << "\n" << r.err;
        for (const std::string& s : c.hidden)
            EXPECT_FALSE(Has(r.err, s)) << s << "\n" << r.err;
        // The program's own messages are no log lines: this one shows even under *:S.
        EXPECT_TRUE(Has(r.err, "exshell run: the main script raised an error: ")) << r.err;
    }
    // An unknown priority letter, an empty tag and a priority of two letters: each is bad usage,
    // status 2, and not a filter that is quietly ignored.
    for (const char* bad : {"PXPXHH:X", ":V", "PXPXHH:VV"}) {
        auto r = RunProcess(ExshellPath(), {"run", app.path(), "--log", bad}, 30);
        EXPECT_EQ(r.exitCode, 2) << bad;
        EXPECT_TRUE(Has(r.err, "bad log filter")) << r.err;
    }
}

}  // namespace
