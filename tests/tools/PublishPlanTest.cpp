// `exshell publish` as a CI job uses it: versions and names from content alone, unchanged files
// left alone, a plan before writing, JSON output, and the checks made before anything is written.
#include <gtest/gtest.h>

#include <rapidjson/document.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "exshell/FileIo.h"
#include "exshell/Publisher.h"
#include "kiv/ShellLevel.h"
#include "support/Process.h"
#include "support/TestSupport.h"
#include "update/ContentFormat.h"
#include "update/FileManifest.h"

namespace fs = std::filesystem;

namespace {

// A loopback address, so publishing with it draws no plain-http warning; ChecksTheUrl covers the
// hosts that do.
const char kUrl[] = "http://127.0.0.1:9/";

// A project with scripts and two resource directories, published below out/3/.
struct Project {
    // Its path() ends in a slash: paths are built by plain concatenation, such as path() + "out".
    testing_support::TempDir dir;
    // Full path of content.json as dir.write returned it; messages about the project begin with
    // this same text.
    std::string file;
    // The project file carries no "url", so options() has to supply one. Tests that rewrite
    // content.json keep version "3", because read() looks below "/3/".
    Project() {
        file = dir.write("content.json", R"({
  "version": "3",
  "scripts": {"folder": "scripts"},
  "resources": {"directories": [{"name": "ui", "folder": "res/ui"}, {"name": "map", "folder": "res/map"}]}
})");
        dir.write("scripts/ex/main.lua", "local x = 1\nreturn x\n");
        dir.write("scripts/ex/util.lua", "return {}\n");
        dir.write("res/ui/a.png", "picture a");
        dir.write("res/ui/b.png", "picture b");
        dir.write("res/map/m.json", "{}");
    }
    // Not created here: a test that expects a refusal can take the folder's absence as proof that
    // nothing was written.
    std::string out() const { return dir.path() + "out"; }
    // An empty outDir stands for out(). The result is a fresh copy, so a test can set dryRun,
    // prune or url on it without affecting later calls.
    exshell::PublishOptions options(const std::string& outDir = "") const {
        exshell::PublishOptions o;
        o.projectFile = file;
        o.outDir = outDir.empty() ? out() : outDir;
        o.url = kUrl;
        return o;
    }
    // For runs that must succeed. A failure is recorded with its error text, but the report is
    // still returned and the test goes on; tests of refusals call exshell::Publish themselves.
    exshell::PublishReport publish(const exshell::PublishOptions& o) const {
        exshell::PublishReport r;
        EXPECT_TRUE(exshell::Publish(o, &r)) << r.error;
        return r;
    }
    exshell::PublishReport publish() const { return publish(options()); }
    // Reads a published file by its path below the version folder. A file that can't be read gives
    // "", the same as an empty one.
    std::string read(const std::string& rel, const std::string& outDir = "") const {
        std::string text;
        return exshell::ReadWholeFile((outDir.empty() ? out() : outDir) + "/3/" + rel, &text) ? text : "";
    }
    // The published manifest of the script files, and the store name of the script at `path`:
    // what a later publish that changes that script leaves stale.
    std::vector<std::string> scriptFilesOf(const std::string& path) const {
        // Follows the published chain: the descriptor names the manifest, and the manifest lists
        // each script's path with its sha256, from which the store name is made. It reads out() as
        // it stands, so call it after the publish whose names are wanted and before the next one
        // replaces the descriptor.
        const std::string d = read(content_format::kDefaultDescriptor);
        content_format::Descriptor descriptor;
        EXPECT_TRUE(content_format::ReadDescriptor(d.data(), d.size(), &descriptor, nullptr, nullptr));
        const std::string m = read(descriptor.files.manifest);
        std::vector<file_manifest::Entry> entries;
        EXPECT_TRUE(file_manifest::ReadManifest(m.data(), m.size(), &entries, nullptr));
        // The manifest comes first and the store name second; callers index [0] and [1], so `path`
        // must be a script the manifest lists.
        std::vector<std::string> names{descriptor.files.manifest};
        for (const auto& e : entries) {
            if (e.path == path)
                names.push_back(file_manifest::StoreName(e.sha256));
        }
        return names;
    }
};

// Every file below a folder: its bytes, inode and modification time.
struct Snapshot {
    // Bytes alone would miss a file rewritten with the same content. Replacing it by a rename
    // shows in the inode, and writing it in place shows in the time.
    struct File {
        std::string bytes;
        ino_t inode;
        // Whole nanoseconds since the epoch: 2 s and 5 ns become 2000000005. Two publishes in one
        // test can fall within the same second, so seconds would not tell them apart.
        long long mtimeNs;
        bool operator==(const File& o) const {
            return bytes == o.bytes && inode == o.inode && mtimeNs == o.mtimeNs;
        }
    };
    // Keyed by the path below the root with forward slashes, such as "3/res/ui/a.png", so the key
    // includes the version folder.
    std::map<std::string, File> files;
    explicit Snapshot(const std::string& root) {
        // The iterator throws when the root does not exist, so something must have been published
        // there first.
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            if (!e.is_regular_file())
                continue;
            struct stat st;
            EXPECT_EQ(stat(e.path().c_str(), &st), 0);
            std::string bytes;
            EXPECT_TRUE(exshell::ReadWholeFile(e.path().string(), &bytes));
            // The seconds are widened before the multiplication, which would overflow a 32-bit
            // type.
            files[e.path().lexically_relative(root).generic_string()] = {
                bytes, st.st_ino,
                static_cast<long long>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
        }
    }
};

// Looks a directory up by its "name" in the project, not by its folder. The pointer leads into the
// report and is valid only while that report lives; it is null when the name is absent.
const exshell::DirectoryPlan* FindDir(const exshell::PublishReport& r, const std::string& name) {
    for (const auto& d : r.directories) {
        if (d.name == name)
            return &d;
    }
    return nullptr;
}

// The version of each directory and the package name do not depend on what the output folder
// held before: empty, the output of other content, or an older publisher's "version 1".
TEST(PublishPlan, SameContentGivesTheSameVersionsInAnyFolder) {
    Project p;
    const std::string fresh = p.dir.path() + "fresh";
    // The reference: this content published into a folder that held nothing.
    p.publish(p.options(fresh));

    // An old folder: other content published there first, then hand-made lists of version 1.
    p.dir.write("res/ui/a.png", "an older picture");
    // Scripts change as well as pictures, so the old folder also starts with another package and
    // other script files.
    p.dir.write("scripts/ex/main.lua", "return 2\n");
    p.publish();
    // The content of res/map never changed, so here only the recorded version is at odds. A
    // publisher that kept the old number, or counted on from it, would end up with something other
    // than the fresh folder has.
    p.dir.write("out/3/res/map/lists", "1\nm.json 00000000000000000000000000000000\n");
    p.dir.write("out/3/res/map/version", "1\n");
    p.dir.write("res/ui/a.png", "picture a");
    p.dir.write("scripts/ex/main.lua", "local x = 1\nreturn x\n");
    auto report = p.publish();

    for (const char* rel : {"res/ui/version", "res/ui/lists", "res/map/version", "res/map/lists",
                            "lua_config.json", "res_config.json"}) {
        EXPECT_EQ(p.read(rel), p.read(rel, fresh)) << rel;
    }
    // One name is looked up in both folders. Had the name depended on the folder, the fresh one
    // would lack it and read as "".
    EXPECT_EQ(p.read(report.package), p.read(report.package, fresh));
    EXPECT_EQ(report.package, "scripts-" + report.md5 + ".zip");
    for (const auto& d : report.directories) {
        EXPECT_GT(d.version, 0) << d.name;
        EXPECT_NE(d.version, 1) << "this content's version is not the number an older publisher wrote";
    }
}

// Each case starts from its own published project, makes one edit below res/ui and publishes
// again. The version of "ui" must move, while "map" and the script package keep theirs.
TEST(PublishPlan, OneChangedFileChangesExactlyItsDirectory) {
    struct Case {
        const char* what;
        const char* file;     // written (or removed when content is null)
        const char* content;  // null: removed
    };
    // The renamed file keeps its bytes and changes only its path, which shows that paths count
    // towards a version as well as digests.
    const Case cases[] = {
        {"changed bytes", "res/ui/b.png", "picture b, redrawn"},
        {"added file", "res/ui/c.png", "picture c"},
        {"removed file", "res/ui/b.png", nullptr},
        {"renamed file", "res/ui/sub/b.png", "picture b"},
    };
    for (const auto& c : cases) {
        Project p;
        auto before = p.publish();
        // The label also selects this step: a rename is the removal of the old path here plus the
        // write of the new one below.
        if (std::string(c.what) == "renamed file")
            fs::remove(p.dir.path() + "res/ui/b.png");
        if (c.content)
            p.dir.write(c.file, c.content);
        else
            fs::remove(p.dir.path() + c.file);
        auto after = p.publish();
        ASSERT_EQ(after.directories.size(), 2u);
        EXPECT_NE(FindDir(after, "ui")->version, FindDir(before, "ui")->version) << c.what;
        // The old version is what the first publish left in the output folder, so the two reports
        // must join up.
        EXPECT_EQ(FindDir(after, "ui")->oldVersion, FindDir(before, "ui")->version) << c.what;
        EXPECT_TRUE(FindDir(after, "ui")->isChanged()) << c.what;
        EXPECT_EQ(FindDir(after, "map")->version, FindDir(before, "map")->version) << c.what;
        EXPECT_FALSE(FindDir(after, "map")->isChanged()) << c.what;
        EXPECT_EQ(after.md5, before.md5) << c.what;
        // The old md5 is set to the same value, not left empty, when the scripts did not change.
        EXPECT_EQ(after.md5, after.oldMd5) << c.what;
    }
}

// A sync by time copies only what changed: unchanged files keep their inode and time.
TEST(PublishPlan, UnchangedFilesAreNotRewritten) {
    Project p;
    auto first = p.publish();
    // Taken between the two publishes, so that whatever the second one touches differs from it.
    const Snapshot before(p.out());
    p.dir.write("res/map/m.json", "{\"new\": true}");
    auto second = p.publish();
    const Snapshot after(p.out());

    // Paths are relative to the version folder. One changed file brings its directory's lists and
    // version with it, and nothing else.
    EXPECT_EQ(second.written,
              (std::vector<std::string>{"res/map/lists", "res/map/m.json", "res/map/version"}))
        << "the catalogue holds no versions: it stays as it is";
    // With equal counts, and at() below throwing on a missing key, the two trees hold the same set
    // of files.
    ASSERT_EQ(before.files.size(), after.files.size());
    for (const auto& [rel, file] : before.files) {
        // rfind from position 0 tests for a prefix: "3/res/map/lists" matches and "3/res/ui/lists"
        // does not. All three files in the map folder are rewritten, so the folder alone decides.
        const bool rewritten = rel.rfind("3/res/map/", 0) == 0;
        EXPECT_EQ(after.files.at(rel) == file, !rewritten) << rel;
    }
}

// --dry-run reads the old tree and writes nothing, not even a folder; the plan names every file.
TEST(PublishPlan, DryRunLeavesTheTreeByteIdentical) {
    Project p;
    p.publish();
    p.dir.write("res/ui/a.png", "picture a, redrawn");
    p.dir.write("res/ui/new.png", "new picture");
    fs::remove(p.dir.path() + "res/ui/b.png");
    // Read from the published tree, not from the project, so these are the names belonging to the
    // script as it was before the edit below.
    const std::vector<std::string> oldFiles = p.scriptFilesOf("ex/main.lua");
    p.dir.write("scripts/ex/main.lua", "return 3\n");
    // A file no publish wrote is still reported as stale. It goes in before the snapshot so that
    // it counts as part of the tree to be left alone.
    p.dir.write("out/3/unrelated.txt", "left by someone");
    const Snapshot before(p.out());

    // Asking to prune must not delete anything either while the run is dry; both runs see the same
    // tree and so give the same plan.
    for (bool prune : {false, true}) {
        auto o = p.options();
        o.dryRun = true;
        o.prune = prune;
        auto plan = p.publish(o);
        EXPECT_TRUE(Snapshot(p.out()).files == before.files) << "prune " << prune;
        const auto* ui = FindDir(plan, "ui");
        ASSERT_NE(ui, nullptr);
        EXPECT_EQ(ui->added, std::vector<std::string>{"new.png"});
        EXPECT_EQ(ui->changed, std::vector<std::string>{"a.png"});
        EXPECT_EQ(ui->removed, std::vector<std::string>{"b.png"});
        EXPECT_NE(ui->oldVersion, ui->version);
        EXPECT_NE(plan.oldMd5, plan.md5);
        // An empty old md5 would also differ from the new one, so the check above is not enough by
        // itself.
        EXPECT_FALSE(plan.oldMd5.empty());
        EXPECT_FALSE(fs::exists(p.out() + "/3/" + plan.package)) << "the new package is only planned";
        // The changed script has a new digest, hence a new store name and a new manifest, which
        // leaves the old pair stale. The store file of util.lua is still in use and is not listed.
        // The order is part of the check.
        EXPECT_EQ(plan.stale, (std::vector<std::string>{oldFiles[0], oldFiles[1], "res/ui/b.png",
                                                        "scripts-" + plan.oldMd5 + ".zip", "unrelated.txt"}));
    }

    // Into a folder that does not exist: nothing is created.
    auto o = p.options(p.dir.path() + "never");
    o.dryRun = true;
    auto plan = p.publish(o);
    EXPECT_FALSE(fs::exists(p.dir.path() + "never"));
    // Version 0 means there was no earlier output; every file then counts as added.
    EXPECT_EQ(FindDir(plan, "ui")->oldVersion, 0);
    EXPECT_EQ(FindDir(plan, "ui")->added, (std::vector<std::string>{"a.png", "new.png"}));
}

// Files no longer published (the old package among them) stay, listed as stale, until --prune
// removes them and the folders they leave empty.
TEST(PublishPlan, PruneRemovesWhatIsNoLongerPublished) {
    Project p;
    auto first = p.publish();
    const std::vector<std::string> oldFiles = p.scriptFilesOf("ex/main.lua");
    p.dir.write("scripts/ex/main.lua", "return 4\n");
    fs::remove(p.dir.path() + "res/ui/b.png");
    // Drops "map" from the project while the version stays "3", so the next publish goes to the
    // same folder and finds the three map files there without an owner.
    p.dir.write("content.json", R"({"version": "3", "scripts": {"folder": "scripts"},
  "resources": {"directories": [{"name": "ui", "folder": "res/ui"}]}})");
    auto kept = p.publish();
    const std::vector<std::string> stale{oldFiles[0],       oldFiles[1],    "res/map/lists", "res/map/m.json",
                                         "res/map/version", "res/ui/b.png", first.package};
    EXPECT_EQ(kept.stale, stale);
    EXPECT_TRUE(fs::exists(p.out() + "/3/" + first.package)) << "a device may still fetch the old package";

    auto o = p.options();
    o.prune = true;
    auto pruned = p.publish(o);
    // The publish without prune left these files in place, so this run finds the same list and
    // reports what it removed.
    EXPECT_EQ(pruned.stale, stale);
    EXPECT_TRUE(pruned.pruned);
    for (const auto& rel : stale)
        EXPECT_FALSE(fs::exists(p.out() + "/3/" + rel)) << rel;
    EXPECT_FALSE(fs::exists(p.out() + "/3/res/map"));
    EXPECT_TRUE(fs::exists(p.out() + "/3/" + pruned.package));
    // Pruning again finds nothing, so the first pass was complete and what it kept is all still
    // published.
    EXPECT_TRUE(p.publish(o).stale.empty());
}

// The version does not depend on the order the entries come in, and stays in 1..INT_MAX, the
// range a device's "version" reader gives back unchanged.
TEST(PublishPlan, ContentVersionIsOrderFreeAndInRange) {
    using content_format::ListsEntry;
    const std::vector<ListsEntry> a{{"a.png", "0cc175b9c0f1b6a831c399e269772661"},
                                    {"b/c.png", "92eb5ffee6ae2fec3ad71c777531578f"}};
    // The same two entries in reverse order.
    const std::vector<ListsEntry> b{a[1], a[0]};
    EXPECT_EQ(content_format::ContentVersion(a), content_format::ContentVersion(b));
    EXPECT_NE(content_format::ContentVersion(a), content_format::ContentVersion({a[0]}));
    EXPECT_NE(content_format::ContentVersion(a),
              content_format::ContentVersion({{"a.png", a[1].md5}, {"b/c.png", a[0].md5}}))
        << "a digest moved to another name is other content";
    // Samples many versions by varying the name under one digest. The int type already sets the
    // upper bound, so the test checks the lower one and that each number survives being written as
    // text and read back.
    for (int i = 0; i < 2000; ++i) {
        const int v =
            content_format::ContentVersion({{"f" + std::to_string(i), "d41d8cd98f00b204e9800998ecf8427e"}});
        ASSERT_GT(v, 0) << i;
        const std::string text = content_format::WriteVersion(v);
        ASSERT_EQ(content_format::LeadingInt(text.data(), text.size()), v) << i;
    }
}

// Every Lua file is compiled before anything is written; each fault is named by path and line.
TEST(PublishPlan, RefusesScriptsThatDoNotCompile) {
    struct Case {
        const char* file;
        const char* code;
        const char* message;  // after "PATH:"
    };
    const Case cases[] = {
        {"scripts/ex/main.lua", "local x = 1\nif x then\nreturn x\n",
         "4: 'end' expected (to close 'if' at line 2)"},
        {"scripts/ex/deep/b.lua", "x = = 2\n", "1: unexpected symbol near '='"},
        {"scripts/ex/s.lua", "local s = \"open\n", "1: unfinished string near '\"open'"},
    };
    for (const auto& c : cases) {
        Project p;
        const std::string path = p.dir.write(c.file, c.code);
        exshell::PublishReport r;
        EXPECT_FALSE(exshell::Publish(p.options(), &r)) << c.file;
        EXPECT_NE(r.error.find(path + ":" + c.message), std::string::npos) << r.error;
        // Even the output folder must not have been created.
        EXPECT_FALSE(fs::exists(p.out())) << c.file;
    }

    // All faults at once, and files that are not Lua are not compiled; encrypted output is
    // checked before encryption.
    Project p;
    // This rewrite also drops the resources, leaving scripts alone to be checked.
    p.dir.write("content.json", R"({"version": "3", "scripts": {"folder": "scripts", "encrypt": true}})");
    const std::string one = p.dir.write("scripts/ex/one.lua", "return +\n");
    const std::string two = p.dir.write("scripts/ex/two.lua", "\n\nfunction(\n");
    p.dir.write("scripts/ex/data.txt", "not lua ((");
    exshell::PublishReport r;
    EXPECT_FALSE(exshell::Publish(p.options(), &r));
    EXPECT_NE(r.error.find(one + ":1: "), std::string::npos) << r.error;
    EXPECT_NE(r.error.find(two + ":3: "), std::string::npos) << r.error;
    EXPECT_EQ(r.error.find("data.txt"), std::string::npos) << r.error;

    fs::remove(one);
    fs::remove(two);
    // data.txt is still in the folder, so this also shows that text which is not valid Lua doesn't
    // stop a publish when the file isn't a script.
    EXPECT_TRUE(exshell::Publish(p.options(), &r)) << r.error;
}

// What the scripts ask of the shell is held against the release's level before anything is
// written, dry run or not; --allow-unknown publishes with a warning per use.
TEST(PublishPlan, RefusesScriptsTheShellLevelLacks) {
    Project p;
    const std::string net = p.dir.write("scripts/ex/net.lua",
                                        "-- ExCallC(\"@U,frob\")\nlocal s = 'ExCallC(\"@U,frob\")'\n"
                                        "ExCallC(\"@U,frob\")\n");
    // Needs level 2, so it passes against the default target and is refused when the target is
    // level 1.
    const std::string level = p.dir.write("scripts/ex/level.lua", "return ExCallC(\"@U,shell\")\n");
    // The level named here is the highest known one, not the target, so the same text is expected
    // with and without --min-shell.
    const std::string frob = net + ":3: bridge command \"@U,frob\" is not offered by any shell level up to " +
                             std::to_string(shell_api::kLevel) + "\n";
    const std::string shell =
        level + ":1: bridge command \"@U,shell\" needs shell level 2; the target is level 1\n";
    const std::vector<std::string> publish = {"publish", p.file, "--out", p.out(), "--url", kUrl};
    // Runs the real command with the common arguments followed by `more`; each call works on its
    // own copy of the list.
    auto with = [&publish](const std::vector<std::string>& more) {
        std::vector<std::string> args = publish;
        args.insert(args.end(), more.begin(), more.end());
        return testing_support::RunProcess(testing_support::ExshellPath(), args);
    };
    for (const std::vector<std::string>& more : {std::vector<std::string>{}, {"--dry-run"}}) {
        auto r = with(more);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find("shell level " + std::to_string(shell_api::kLevel) + " does not offer"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("  " + frob), std::string::npos) << r.err;
        // The script that asks for "@U,shell" must not be named: the default target offers that
        // command.
        EXPECT_EQ(r.err.find(level), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(p.out())) << r.err;
    }
    auto older = with({"--min-shell", "1"});
    EXPECT_EQ(older.exitCode, 1) << older.err;
    EXPECT_NE(older.err.find("  " + frob), std::string::npos) << older.err;
    EXPECT_NE(older.err.find("  " + shell), std::string::npos) << older.err;
    EXPECT_FALSE(fs::exists(p.out())) << older.err;

    // The first run here that writes. Both uses come back with the same wording as in the refusal,
    // now as warnings.
    auto allowed = with({"--min-shell", "1", "--allow-unknown"});
    EXPECT_EQ(allowed.exitCode, 0) << allowed.err;
    EXPECT_NE(allowed.err.find("exshell publish: warning: " + frob), std::string::npos) << allowed.err;
    EXPECT_NE(allowed.err.find("exshell publish: warning: " + shell), std::string::npos) << allowed.err;
    // The level given with --min-shell is published along with the scripts.
    EXPECT_NE(p.read("lua_config.json").find("\"min_shell\":1"), std::string::npos);
}

// Passes each url as the option and checks three things: whether it is accepted, how the refusal
// is worded, and whether a plain-http warning is given.
TEST(PublishPlan, ChecksTheUrl) {
    struct Case {
        const char* url;
        bool ok;
        bool warns;
    };
    // The scheme may be in capitals, and loopback hosts may use http without a warning; another
    // host over http is published with one. Refused are a missing or different scheme, an empty
    // host (also before a port), a query, a fragment and a space.
    const Case cases[] = {
        {"https://cdn.example.test/game", true, false},
        {"HTTPS://cdn.example.test:8443/", true, false},
        {"http://127.0.0.1:8080", true, false},
        {"http://localhost/", true, false},
        {"http://[::1]:80", true, false},
        {"http://cdn.example.test/game", true, true},
        {"cdn.example.test/game", false, false},
        {"/game", false, false},
        {"ftp://cdn.example.test/", false, false},
        {"https://", false, false},
        {"https:///path", false, false},
        {"http://:80/", false, false},
        {"https://cdn.example.test/game?v=1", false, false},
        {"https://cdn.example.test/#top", false, false},
        {"https://cdn.example.test/my game", false, false},
    };
    for (const auto& c : cases) {
        Project p;
        auto o = p.options();
        o.url = c.url;
        exshell::PublishReport r;
        EXPECT_EQ(exshell::Publish(o, &r), c.ok) << c.url << ": " << r.error;
        if (!c.ok) {
            // The "--url:" prefix tells the user that the value came from the command line; a
            // value from the project file is reported under that file's path instead.
            EXPECT_NE(r.error.find("--url: \"url\" '" + std::string(c.url) + "' must be an absolute"),
                      std::string::npos)
                << r.error;
            EXPECT_FALSE(fs::exists(p.out())) << c.url;
        }
        // Each matching warning adds 1, so other warnings don't disturb the count and a repeated
        // one would fail the test.
        size_t httpWarnings = 0;
        for (const auto& w : r.warnings)
            httpWarnings += w.find("plain http") != std::string::npos;
        EXPECT_EQ(httpWarnings, c.warns ? 1u : 0u) << c.url;
    }

    // From the project file, the error names the file.
    Project p;
    p.dir.write("content.json", R"({"version": "3", "url": "ftp://x/", "scripts": {"folder": "scripts"}})");
    auto o = p.options();
    // With the option empty, the url is taken from the project file.
    o.url.clear();
    exshell::PublishReport r;
    EXPECT_FALSE(exshell::Publish(o, &r));
    EXPECT_EQ(r.error.find(p.file + ": \"url\" 'ftp://x/' must be"), 0u) << r.error;
}

// --json: one document on standard output, the text on standard error, for each outcome.
TEST(PublishPlan, JsonNamesEveryChangedFile) {
    using testing_support::ExshellPath;
    using testing_support::RunProcess;
    Project p;
    // A first publish gives the runs below old versions to compare with.
    ASSERT_EQ(RunProcess(ExshellPath(), {"publish", p.file, "--out", p.out(), "--url", kUrl}).exitCode, 0);
    // One changed, one added and one removed file, so that each list in the report has exactly one
    // name to show.
    p.dir.write("res/ui/a.png", "picture a, redrawn");
    p.dir.write("res/ui/z.png", "picture z");
    fs::remove(p.dir.path() + "res/ui/b.png");

    // The dry run has to come first: it leaves the output as it was, so the real run sees the same
    // differences and must report the same lists. After a real run there would be nothing left to
    // plan.
    for (const char* mode : {"--dry-run", ""}) {
        std::vector<std::string> args{"publish", p.file, "--out", p.out(), "--url", kUrl, "--json"};
        // The empty string stands for a real publish and is not passed on as an argument.
        if (*mode)
            args.push_back(mode);
        auto r = RunProcess(ExshellPath(), args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        rapidjson::Document doc;
        doc.Parse(r.out.c_str());
        // Stops here on bad output, because looking up a member of something that isn't an object
        // trips an assertion inside rapidjson.
        ASSERT_TRUE(doc.IsObject()) << r.out;
        EXPECT_STREQ(doc["status"].GetString(), *mode ? "planned" : "published");
        EXPECT_EQ(doc["dry_run"].GetBool(), *mode != 0);
        // The reported path includes the version folder, not just the --out value.
        EXPECT_EQ(doc["out"].GetString(), p.out() + "/3");
        EXPECT_FALSE(doc["scripts"]["changed"].GetBool());
        EXPECT_STREQ(doc["scripts"]["old_md5"].GetString(), doc["scripts"]["md5"].GetString());
        ASSERT_EQ(doc["directories"].Size(), 2u);
        // Directories come in the order of the project file: "ui" first, then "map".
        const auto& ui = doc["directories"][0];
        EXPECT_STREQ(ui["name"].GetString(), "ui");
        EXPECT_TRUE(ui["changed"].GetBool());
        EXPECT_TRUE(ui["old_version"].IsInt());
        EXPECT_NE(ui["old_version"].GetInt(), ui["version"].GetInt());
        EXPECT_STREQ(ui["added"][0].GetString(), "z.png");
        EXPECT_STREQ(ui["changed_files"][0].GetString(), "a.png");
        EXPECT_STREQ(ui["removed"][0].GetString(), "b.png");
        EXPECT_FALSE(doc["directories"][1]["changed"].GetBool());
        std::vector<std::string> written;
        for (const auto& w : doc["written"].GetArray())
            written.emplace_back(w.GetString());
        // In a dry run the same list names what would be written. The removed b.png appears only
        // through the new lists and version, and as stale below, since no prune was asked for.
        EXPECT_EQ(written, (std::vector<std::string>{"res/ui/a.png", "res/ui/lists", "res/ui/version",
                                                     "res/ui/z.png"}));
        EXPECT_STREQ(doc["stale"][0].GetString(), "res/ui/b.png");
        EXPECT_NE(r.err.find("res/ui: version "), std::string::npos) << "the text goes to standard error";
        EXPECT_NE(r.err.find("; added z.png; changed a.png; removed b.png"), std::string::npos) << r.err;
    }

    p.dir.write("scripts/ex/main.lua", "return (\n");
    auto refused = RunProcess(ExshellPath(), {"publish", p.file, "--out", p.out(), "--url", kUrl, "--json"});
    EXPECT_EQ(refused.exitCode, 1);
    rapidjson::Document doc;
    doc.Parse(refused.out.c_str());
    ASSERT_TRUE(doc.IsObject()) << refused.out;
    // A refusal still gives a JSON document on standard output, with exit code 1, and the error
    // text is repeated on standard error.
    EXPECT_STREQ(doc["status"].GetString(), "refused");
    EXPECT_NE(std::string(doc["error"].GetString()).find("main.lua:2: "), std::string::npos);
    EXPECT_NE(refused.err.find("main.lua:2: "), std::string::npos);

    // Without --out the command line itself is wrong: the exit code is 2, not 1, and standard
    // output stays empty even with --json.
    auto usage = RunProcess(ExshellPath(), {"publish", p.file, "--json"});
    EXPECT_EQ(usage.exitCode, 2);
    EXPECT_TRUE(usage.out.empty()) << usage.out;
}

}  // namespace
