// The collector's side of field reports: the report store over a real SQLite file, the release
// history of published trees with and without channels, `exshell releases`, and `exshell serve
// --reports` taking POSTs and serving the release page, read in a real headless browser.
#include <gtest/gtest.h>
#include <httplib.h>
#include <rapidjson/document.h>
#include <sys/stat.h>
#include <utime.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "exshell/Publisher.h"
#include "exshell/reports/ReleaseHistory.h"
#include "exshell/reports/ReportStore.h"
#include "support/Process.h"
#include "support/PublishedTree.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using testing_support::ExshellPath;
using testing_support::ProcessResult;
using testing_support::RunProcess;
using testing_support::Serve;
using testing_support::TempDir;

namespace {

// Builds the body by joining strings with no escaping, so the arguments must hold no quotes or
// backslashes. Version, reason, shell, device and time are fixed, so two calls with the same
// arguments give byte-identical reports.
std::string Report(const std::string& outcome, const std::string& release, const std::string& id = "",
                   const std::string& channel = "") {
    std::string body = R"({"v":1,"outcome":")" + outcome + R"(","reason":"r","release":")" + release +
                       R"(","channel":")" + channel + R"(","shell":2,"device":"d","time":5)";
    // An empty id leaves the member out altogether. That decides how repeats count: two equal
    // reports with an id are kept once, while equal reports without one are each counted.
    if (!id.empty())
        body += R"(,"id":")" + id + "\"";
    return body + "}";
}

// Publishes a script package whose main script prints `text` into `out`; returns its digest.
std::string PublishScripts(const TempDir& project, const std::string& out, const std::string& text,
                           int minShell = 0) {
    // Each call overwrites the script in the same project folder, so one project can publish
    // several releases. Callers pass a different text each time to get a different package digest.
    // The text lands inside a single-quoted Lua string and must not contain a quote.
    project.write("scripts/ex/main.lua", "luaprint('" + text + "')\n");
    project.write("content.json", R"({"version": "1", "scripts": {"folder": "scripts"}})");
    exshell::PublishOptions options;
    options.projectFile = project.path() + "content.json";
    options.outDir = out;
    options.url = "http://127.0.0.1:1";
    options.minShell = minShell;
    exshell::PublishReport report;
    // A non-fatal check, because gtest's ASSERT macros return without a value and cannot be used
    // in a function that returns a string. After a failed publish the code below still runs.
    EXPECT_TRUE(exshell::Publish(options, &report)) << report.error;
    // The folder "1" is the version written into content.json above; the two must change together.
    std::ifstream in(out + "/1/lua_config.json", std::ios::binary);
    const std::string descriptor((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    rapidjson::Document doc;
    doc.Parse(descriptor.c_str());
    // A descriptor that could not be read arrives as empty text, which does not parse to an
    // object, so the result is an empty digest instead of a crash inside rapidjson.
    return doc.IsObject() && doc.HasMember("md5") ? doc["md5"].GetString() : "";
}

// Sets a file's modification time, so "newest first" does not hang on the clock's resolution.
void SetTime(const std::string& path, long long seconds) {
    // The first member is the access time and the second the modification time; both get the same
    // value.
    utimbuf times{static_cast<time_t>(seconds), static_cast<time_t>(seconds)};
    // A failure here returns from this helper only; the calling test is marked as failed but goes
    // on.
    ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
}

TEST(ReportStore, TakesReportsAndRefusesWhatIsNotOne) {
    TempDir dir;
    exshell::ReportStore store;
    // The second argument allows the file to be created. With false, a missing file makes open
    // fail, as the end of this test checks.
    ASSERT_TRUE(store.open(dir.path() + "r.db", true, nullptr));
    const std::string md5(32, 'a');
    struct Case {
        std::string body;
        // Compared with the whole message and not a part of it, so rewording a refusal in the
        // store means changing it here too.
        const char* refusal;  // null: taken
    } cases[] = {
        {Report("installed", md5), nullptr},
        {Report("rolled_back", md5, "id-1"), nullptr},
        {Report("rolled_back", md5, "id-1"), nullptr},  // the same report again: taken, kept once
        {"not json", "not a JSON object"},
        {"[1]", "not a JSON object"},
        {R"({"v":2})", "report version 2 is not known"},
        {R"({"outcome":"installed"})", "\"v\" is not a whole number"},
        {Report("exploded", md5), "outcome \"exploded\" is not known"},
        {R"({"v":1,"outcome":"installed","reason":1,"release":"","channel":"","shell":2,"device":"","time":1})",
         "\"reason\" is not a text"},
        {Report("installed", std::string(200, 'b')), "\"release\" is longer than 128 bytes"},
        {std::string(16 * 1024, '['), "not a JSON object"},  // no depth exhausts the stack
    };
    // The cases share one store and run in order, which the repeated id-1 report depends on. The
    // counts after the loop are the sum of all of them, so a new accepted case changes those
    // numbers.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        std::string why;
        // A duplicate counts as success: add returns true for the second id-1 report although
        // nothing more is counted, so a sender that repeats itself is not told of an error.
        EXPECT_EQ(store.add(c.body, 7200, &why), c.refusal == nullptr);
        if (c.refusal) {
            EXPECT_EQ(why, c.refusal);
        }
    }
    std::vector<exshell::ReportStore::Count> counts;
    ASSERT_TRUE(store.counts(&counts, nullptr));
    // Three bodies were taken but only two outcomes remain, one report each. The check is fatal
    // because the lines below index into the vector.
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0].outcome, "installed");
    EXPECT_EQ(counts[0].count, 1);
    EXPECT_EQ(counts[1].outcome, "rolled_back");
    EXPECT_EQ(counts[1].count, 1) << "a report sent twice is kept once";

    // A file that is not a report file is refused, and a missing one is not made unless asked.
    dir.write("other.db", "plain text, not a database");
    // A fresh store, so these failed opens do not touch the one that still has r.db open.
    exshell::ReportStore other;
    std::string why;
    EXPECT_FALSE(other.open(dir.path() + "other.db", true, &why));
    EXPECT_FALSE(other.open(dir.path() + "missing.db", false, &why));
    EXPECT_FALSE(fs::exists(dir.path() + "missing.db"));
}

TEST(ReleaseHistory, ReadsTreesWithAndWithoutChannels) {
    TempDir project, plain, channels;
    const std::string first = PublishScripts(project, plain.path() + "pub", "one");
    SetTime(plain.path() + "pub/1/lua_config.json", 1000);
    // The first package waits under another name while the second publish runs, then gets back a
    // name that carries its digest. The folder thus ends up with both packages, whatever
    // publishing does with earlier ones.
    fs::rename(plain.path() + "pub/1/" + testing_support::PackageIn(plain.read("pub/1/lua_config.json")),
               plain.path() + "pub/1/keep.zip");
    const std::string second = PublishScripts(project, plain.path() + "pub", "two");
    fs::rename(plain.path() + "pub/1/keep.zip", plain.path() + "pub/1/scripts-" + first + ".zip");
    SetTime(plain.path() + "pub/1/scripts-" + first + ".zip", 1000);
    // Has to come after the second publish, which writes the descriptor anew. With the descriptor
    // at 2000 and the older package at 1000, the second release must be listed first.
    SetTime(plain.path() + "pub/1/lua_config.json", 2000);

    std::vector<exshell::Release> releases;
    ASSERT_TRUE(exshell::ReadReleases(plain.path() + "pub", &releases, nullptr));
    ASSERT_EQ(releases.size(), 2u);
    // An empty channel name marks a tree whose version folders lie directly under the root.
    EXPECT_EQ(releases[0].channel, "");
    EXPECT_EQ(releases[0].md5, second);
    EXPECT_TRUE(releases[0].current);
    EXPECT_EQ(releases[0].descriptor, "lua_config.json");
    EXPECT_EQ(releases[1].md5, first);
    EXPECT_FALSE(releases[1].current) << "an earlier package still in the tree";

    // Channel folders hold version folders; the descriptor's serial and rollout are read.
    const std::string staging = PublishScripts(project, channels.path() + "pub/staging", "three");
    const std::string production = PublishScripts(project, channels.path() + "pub/production", "four", 2);
    std::string descriptor = channels.read("pub/production/1/lua_config.json");
    // The last closing brace is the one that ends the whole descriptor, so the new members land at
    // the top level and not in a nested object. The leading comma relies on the descriptor already
    // having at least one member.
    descriptor.insert(descriptor.rfind('}'), R"(, "serial": 7, "rollout": {"percent": 10, "previous": {}})");
    channels.write("pub/production/1/lua_config.json", descriptor);
    // The vector still holds the two releases of the plain tree. Finding two and not four
    // afterwards shows that reading replaces the old content.
    ASSERT_TRUE(exshell::ReadReleases(channels.path() + "pub", &releases, nullptr));
    ASSERT_EQ(releases.size(), 2u);
    EXPECT_EQ(releases[0].channel, "production");
    EXPECT_EQ(releases[0].md5, production);
    EXPECT_EQ(releases[0].serial, 7);
    EXPECT_EQ(releases[0].rollout, 10);
    EXPECT_EQ(releases[0].minShell, 2);
    EXPECT_EQ(releases[1].channel, "staging");
    EXPECT_EQ(releases[1].md5, staging);
    // For serial and rollout, -1 means the descriptor has no such member, which keeps a real
    // rollout of 0 percent distinguishable. A missing shell level reads as 0 instead.
    EXPECT_EQ(releases[1].serial, -1);
    EXPECT_EQ(releases[1].rollout, -1);
    EXPECT_EQ(releases[1].minShell, 0);

    // Reports count towards their release, and only in the channel they name; a tree installed by
    // the file reports under its manifest's digest.
    const std::string tree = releases[1].filesSha256;
    ASSERT_EQ(tree.size(), 64u) << "published with its script files";
    // Each row is digest, channel, outcome and count. The 100 installs carry production's digest
    // but name staging, so they count nowhere and production stays at 3. A row with an empty
    // channel is matched by digest alone, which gives production its 2 rollbacks. Staging is
    // reached by either of its digests: 1 refusal through the package, 4 installs and 5 offline
    // starts through the file tree.
    exshell::AddCounts({{production, "production", "installed", 3},
                        {production, "staging", "installed", 100},
                        {production, "", "rolled_back", 2},
                        {staging, "staging", "refused", 1},
                        {tree, "staging", "installed", 4},
                        {tree, "", "offline_start", 5}},
                       &releases);
    EXPECT_EQ(releases[0].installs, 3);
    EXPECT_EQ(releases[0].rollbacks, 2);
    EXPECT_EQ(releases[0].offline, 0);
    EXPECT_EQ(releases[1].refusals, 1);
    EXPECT_EQ(releases[1].installs, 4);
    EXPECT_EQ(releases[1].offline, 5);
}

// A current release shows its rollout percentage, or that it has none; an earlier one neither.
TEST(ReleasesCommand, TellsAFullReleaseFromAStagedOne) {
    struct Case {
        int rollout;
        bool current;
        const char* shows;
    } cases[] = {
        {-1, true, "  full release  "}, {100, true, "  rollout 100 %  "}, {10, true, "  rollout 10 %  "},
        {0, true, "  rollout 0 %  "},   {-1, false, "  earlier  "},       {10, false, "  earlier  "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rollout) + (c.current ? " current" : " earlier"));
        exshell::Release r;
        r.version = "1";
        r.md5 = std::string(32, 'a');
        r.rollout = c.rollout;
        r.current = c.current;
        const std::string text = exshell::ReleasesText({r}, false);
        // The match runs from the end of the date to the digest, so nothing else can stand between
        // them. A rollout of 10 must read "UTC  rollout 10 %  md5 ".
        EXPECT_NE(text.find(std::string("UTC") + c.shows + "md5 "), std::string::npos) << text;
        // The word must appear exactly when the release is current and has a percentage. Zero
        // counts as having one, while an earlier release with 10 must not show it.
        EXPECT_EQ(text.find("rollout") != std::string::npos, c.current && c.rollout >= 0) << text;
    }
}

TEST(ReleasesCommand, PrintsTheHistoryWithAndWithoutReports) {
    TempDir project, tree, dir;
    const std::string md5 = PublishScripts(project, tree.path(), "one");
    exshell::ReportStore store;
    ASSERT_TRUE(store.open(dir.path() + "r.db", true, nullptr));
    // This report and the next are identical and have no id, so both are kept and the command
    // below has to print 2 installs.
    ASSERT_TRUE(store.add(Report("installed", md5), 3600, nullptr));
    ASSERT_TRUE(store.add(Report("installed", md5), 3600, nullptr));
    ASSERT_TRUE(store.add(Report("rolled_back", md5), 7200, nullptr));

    ProcessResult bare = RunProcess(ExshellPath(), {"releases", tree.path()}, 30);
    EXPECT_EQ(bare.exitCode, 0) << bare.err;
    EXPECT_NE(bare.out.find("releases (no channels)\n  version 1  "), std::string::npos) << bare.out;
    EXPECT_NE(bare.out.find("UTC  full release  md5 " + md5), std::string::npos) << bare.out;
    EXPECT_EQ(bare.out.find("rollout"), std::string::npos) << "no rollout member, no percentage";
    EXPECT_EQ(bare.out.find("installs"), std::string::npos) << "no report file, no counts";

    ProcessResult text =
        RunProcess(ExshellPath(), {"releases", tree.path(), "--reports", dir.path() + "r.db"}, 30);
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_NE(text.out.find("installs 2  rollbacks 1  refusals 0"), std::string::npos) << text.out;

    ProcessResult json =
        RunProcess(ExshellPath(), {"releases", tree.path(), "--reports", dir.path() + "r.db", "--json"}, 30);
    ASSERT_EQ(json.exitCode, 0) << json.err;
    rapidjson::Document doc;
    doc.Parse(json.out.c_str());
    ASSERT_TRUE(doc.IsObject()) << json.out;
    // Fatal, because rapidjson's index operator must not be used past the end of an array.
    ASSERT_EQ(doc["releases"].Size(), 1u);
    EXPECT_EQ(std::string(doc["releases"][0]["md5"].GetString()), md5);
    EXPECT_EQ(doc["releases"][0]["installs"].GetInt(), 2);
    // What the Release struct holds as -1 is written as null in the JSON, so a reader cannot
    // mistake it for a percentage.
    EXPECT_TRUE(doc["releases"][0]["rollout"].IsNull());
    // The two installs at second 3600 share one timeline entry and the rollback at 7200 makes the
    // second. Entries run from older to newer and are keyed by the second at which the hour
    // starts.
    ASSERT_EQ(doc["timeline"].Size(), 2u);
    EXPECT_EQ(doc["timeline"][1]["hour"].GetInt64(), 7200);

    // Exit code 2 is for a command line that is wrong in itself, 1 for a well-formed one whose
    // folder or report file cannot be used.
    struct Bad {
        std::vector<std::string> args;
        int exit;
        const char* says;
    } bad[] = {
        {{"releases"}, 2, "no folder given"},
        {{"releases", tree.path(), "--frobnicate"}, 2, "unknown option '--frobnicate'"},
        {{"releases", tree.path() + "missing"}, 1, "is not a folder"},
        {{"releases", tree.path(), "--reports", dir.path() + "typo.db"}, 1, "cannot open the report file"},
    };
    for (const Bad& b : bad) {
        ProcessResult r = RunProcess(ExshellPath(), b.args, 30);
        EXPECT_EQ(r.exitCode, b.exit) << r.err;
        EXPECT_NE(r.err.find(b.says), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(dir.path() + "typo.db")) << "a mistyped report file is not made";
}

// Returns the first of the usual install paths that exists, or an empty string, which the browser
// test takes as its signal to skip.
std::string Chromium() {
    for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (fs::exists(path))
            return path;
    }
    return "";
}

TEST(ServeReports, TakesPostsIntoSqliteOnlyWithTheOption) {
    TempDir project, tree, dir;
    const std::string md5 = PublishScripts(project, tree.path(), "one");
    // Without --reports the paths are as any missing file.
    Serve(tree.path(), {"--port", "0"}, [&](int port) {
        httplib::Client client("127.0.0.1", port);
        auto posted = client.Post("/_exshell/report", Report("installed", md5), "application/json");
        // The result is false when no response came back at all, so it must be checked before the
        // status is read. A failure leaves only the callback, not the test.
        ASSERT_TRUE(posted);
        EXPECT_EQ(posted->status, 404);
        auto page = client.Get("/_exshell/releases");
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 404);
    });
    EXPECT_FALSE(fs::exists(dir.path() + "r.db"));

    ProcessResult served =
        Serve(tree.path(), {"--port", "0", "--reports", dir.path() + "r.db"}, [&](int port) {
            httplib::Client client("127.0.0.1", port);
            // Three equal posts without an id must count as three installs, both in the JSON below
            // and in the file afterwards.
            for (int i = 0; i < 3; ++i) {
                auto posted = client.Post("/_exshell/report", Report("installed", md5), "application/json");
                ASSERT_TRUE(posted);
                EXPECT_EQ(posted->status, 200);
            }
            // Valid JSON but not a report, as it lacks the version member; this separates a
            // refusal by the store from a body that cannot be parsed.
            auto refused = client.Post("/_exshell/report", "{}", "application/json");
            ASSERT_TRUE(refused);
            EXPECT_EQ(refused->status, 400);
            EXPECT_NE(refused->body.find("report refused"), std::string::npos);
            auto big = client.Post("/_exshell/report", std::string(64 * 1024, ' '), "application/json");
            ASSERT_TRUE(big);
            EXPECT_EQ(big->status, 413) << "a body past the bound is not read";
            auto data = client.Get("/_exshell/releases.json");
            ASSERT_TRUE(data);
            EXPECT_NE(data->body.find("\"installs\":3"), std::string::npos) << data->body;
            // The tree is still served as before.
            auto file = client.Get("/1/lua_config.json");
            ASSERT_TRUE(file);
            EXPECT_EQ(file->status, 200);
        });
    EXPECT_NE(served.out.find("POST /_exshell/report 200"), std::string::npos) << served.out;
    // Opened without permission to create, once Serve has returned, so this passes only if the
    // server itself made the file. The single row of 3 also shows that the refused and the
    // oversized posts left nothing behind.
    exshell::ReportStore store;
    ASSERT_TRUE(store.open(dir.path() + "r.db", false, nullptr));
    std::vector<exshell::ReportStore::Count> counts;
    ASSERT_TRUE(store.counts(&counts, nullptr));
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[0].count, 3);
}

// The page in a real browser: its script builds each channel's table and a chart per release from
// the data written into the page, without fetching anything.
TEST(ServeReports, TheReleasePageDrawsInAHeadlessBrowser) {
    const std::string chromium = Chromium();
    if (chromium.empty())
        GTEST_SKIP() << "chromium is not installed (scripts/bootstrap.sh installs it)";
    TempDir project, tree, dir;
    const std::string staging = PublishScripts(project, tree.path() + "staging", "one");
    const std::string production = PublishScripts(project, tree.path() + "production", "two", 2);
    std::string descriptor = tree.read("production/1/lua_config.json");
    descriptor.insert(descriptor.rfind('}'), R"(, "rollout": {"percent": 10})");
    tree.write("production/1/lua_config.json", descriptor);
    {
        // The inner block closes the store before the server opens the same file.
        exshell::ReportStore store;
        ASSERT_TRUE(store.open(dir.path() + "r.db", true, nullptr));
        // The four hours get 1, 2, 3 and 4 installs, which is the total of 10 looked for in the
        // page. Spreading them over several hours gives the chart more than one point.
        for (int hour = 0; hour < 4; ++hour) {
            for (int i = 0; i <= hour; ++i)
                ASSERT_TRUE(store.add(Report("installed", production), 3600LL * (100 + hour), nullptr));
        }
        ASSERT_TRUE(store.add(Report("rolled_back", production), 3600LL * 102, nullptr));
        ASSERT_TRUE(store.add(Report("installed", staging), 3600LL * 101, nullptr));
    }
    std::string dom;
    std::string offline;
    Serve(tree.path(), {"--port", "0", "--reports", dir.path() + "r.db"}, [&](int port) {
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/_exshell/releases";
        // Chromium will not start as root with its sandbox on, which is common in containers. The
        // profile goes into the temporary folder, so the run neither reads nor changes a user's
        // own profile.
        const std::vector<std::string> flags = {"--headless", "--no-sandbox", "--disable-gpu",
                                                "--no-first-run",
                                                "--user-data-dir=" + dir.path() + "profile"};
        std::vector<std::string> args = flags;
        args.push_back("--dump-dom");
        args.push_back(url);
        // The DOM dump prints the document as it stands after scripts have run, which is what lets
        // the checks below see the drawn rows.
        ProcessResult r = RunProcess(chromium, args, 90);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        dom = r.out;
        // Starts again from the shared flags, so that the dump option is not carried over into the
        // screenshot run.
        args = flags;
        args.push_back("--window-size=900,700");
        args.push_back("--screenshot=" + dir.path() + "page.png");
        args.push_back(url);
        r = RunProcess(chromium, args, 90);
        EXPECT_EQ(r.exitCode, 0) << r.err;
    });
    // Drawn by the page's script: the raw page holds neither the rows nor the charts.
    EXPECT_NE(dom.find(R"(data-channel="production")"), std::string::npos) << dom;
    EXPECT_NE(dom.find(R"(data-channel="staging")"), std::string::npos);
    EXPECT_NE(dom.find(R"(<tr class="release current" data-md5=")" + production + "\">"), std::string::npos);
    EXPECT_NE(dom.find(R"(<td class="rollout">full release</td><td class="shells">all</td>)"),
              std::string::npos)
        << "staging has no rollout and no shell level";
    // Comes from production: the 10 percent inserted into its descriptor and the shell level 2 it
    // was published with.
    EXPECT_NE(dom.find(R"(<td class="rollout">10 %</td><td class="shells">level 2 and up</td>)"),
              std::string::npos);
    EXPECT_NE(dom.find(R"(<td class="n installs">10</td><td class="n rollbacks">1</td>)"), std::string::npos);
    EXPECT_NE(dom.find(R"(<svg width="520" height="110" class="chart" data-md5=")" + production),
              std::string::npos);
    EXPECT_EQ(testing_support::Count(dom, "class=\"line-installed\""), 2u) << "one line per release";
    // Staging has no rollbacks, yet its chart still has this line, so the count is 2 and not 1.
    EXPECT_EQ(testing_support::Count(dom, "class=\"line-rolled_back\""), 2u);
    // Checks only that an image of some size was written, not what it shows. If the file is
    // missing, file_size throws, which gtest reports as a failure.
    EXPECT_GT(fs::file_size(dir.path() + "page.png"), 1000u);
}

}  // namespace
