// Symbolic links around `exshell publish`: in the output tree it writes to, in the project it
// reads, and in place of the temporary file a write goes through.
#include <gtest/gtest.h>

#include <zip.h>

#include <filesystem>
#include <string>
#include <vector>

#include "exshell/FileIo.h"
#include "exshell/Publisher.h"
#include "support/Process.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// A project with scripts and one resource directory, an output folder, and beside both a folder
// that publishing must never touch.
struct Tree {
    testing_support::TempDir dir;
    std::string file;
    Tree() {
        file = dir.write("project/content.json", R"({
  "version": "7", "url": "http://127.0.0.1:9/",
  "scripts": {"folder": "scripts"},
  "resources": {"directories": [{"name": "ui", "folder": "res/ui"}]}
})");
        dir.write("project/scripts/ex/main.lua", "return 0\n");
        dir.write("project/res/ui/a.png", "picture");
        dir.write("elsewhere/precious", "keep me");
    }
    std::string path(const std::string& rel) const { return dir.path() + rel; }
    void link(const std::string& target, const std::string& at) const {
        fs::create_directories(fs::path(path(at)).parent_path());
        fs::create_symlink(path(target), path(at));
    }
    bool publish(exshell::PublishReport* report) const {
        exshell::PublishOptions o;
        o.projectFile = file;
        o.outDir = path("out");
        return exshell::Publish(o, report);
    }
    std::vector<std::string> elsewhere() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(path("elsewhere")))
            names.push_back(e.path().filename().string());
        return names;
    }
};

std::vector<std::string> ZipNames(const std::string& bytes) {
    zip_error_t err;
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
    std::vector<std::string> names;
    if (!z) {
        zip_source_free(src);
        return names;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i)
        names.emplace_back(zip_get_name(z, i, 0));
    zip_close(z);
    return names;
}

// A link anywhere publishing writes, or in a directory folder it sweeps, is refused by its own
// path before anything is written; the folder it leads to keeps its files and gains none.
TEST(PublishLinks, RefusesALinkInTheOutputTree) {
    struct Case {
        const char* target;  // below the test folder
        const char* link;    // below the test folder; the path the error must name
    };
    const Case cases[] = {
        {"elsewhere", "out/7"},
        {"elsewhere", "out/7/res"},
        {"elsewhere", "out/7/res/ui"},
        {"elsewhere/precious", "out/7/res_config.json"},
        {"elsewhere/precious", "out/7/res/ui/a.png"},
        {"elsewhere/precious", "out/7/res/ui/dropped.png"},
        {"elsewhere", "out/7/res/ui/old"},
    };
    for (const auto& c : cases) {
        Tree s;
        // Earlier output beside the link, so the sweep of the directory folder has work to do.
        if (std::string(c.link).find("out/7/res/ui/") == 0)
            s.dir.write("out/7/res/ui/stale.png", "old");
        s.link(c.target, c.link);
        exshell::PublishReport report;
        EXPECT_FALSE(s.publish(&report)) << c.link;
        EXPECT_NE(report.error.find("'" + s.path(c.link) + "'"), std::string::npos) << report.error;
        EXPECT_NE(report.error.find("symbolic link"), std::string::npos) << report.error;
        EXPECT_EQ(s.elsewhere(), std::vector<std::string>{"precious"}) << c.link;
        EXPECT_EQ(s.dir.read("elsewhere/precious"), "keep me") << c.link;
        EXPECT_FALSE(fs::exists(s.path("out/7/lua_config.json"))) << "nothing is written: " << c.link;
    }
}

TEST(PublishLinks, CommandLineNamesTheLinkInTheOutput) {
    Tree s;
    s.link("elsewhere", "out/7/res/ui");
    auto r = testing_support::RunProcess(testing_support::ExshellPath(),
                                         {"publish", s.file, "--out", s.path("out")});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(
        r.err.find("exshell publish: '" + s.path("out/7/res/ui") + "' in the output is a symbolic link"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(s.elsewhere(), std::vector<std::string>{"precious"});
}

// A link in the project that leads out of its folder is refused by the link's own path (a script
// package would otherwise hold "../" entries); one that stays inside is published by its own name.
TEST(PublishLinks, LinksInTheProject) {
    struct Case {
        const char* target;
        const char* link;
    };
    const Case outside[] = {
        {"elsewhere/precious", "project/scripts/ex/stolen.lua"},
        {"elsewhere/precious", "project/res/ui/stolen.png"},
        {"project/scripts/ex/main.lua", "project/res/ui/main.lua"},
    };
    for (const auto& c : outside) {
        Tree s;
        s.link(c.target, c.link);
        exshell::PublishReport report;
        EXPECT_FALSE(s.publish(&report)) << c.link;
        EXPECT_EQ(report.error.find("'" + s.path(c.link) + "' is a link to "), 0u) << report.error;
        EXPECT_FALSE(fs::exists(s.path("out"))) << c.link;
    }

    Tree s;
    s.link("project/res/ui/a.png", "project/res/ui/b.png");
    s.link("project/scripts/ex/main.lua", "project/scripts/ex/again.lua");
    exshell::PublishReport report;
    ASSERT_TRUE(s.publish(&report)) << report.error;
    EXPECT_EQ(s.dir.read("out/7/res/ui/b.png"), "picture");
    EXPECT_NE(s.dir.read("out/7/res/ui/lists").find("\nb.png "), std::string::npos);
    EXPECT_EQ(ZipNames(s.dir.read("out/7/" + report.package)),
              (std::vector<std::string>{"ex/", "ex/again.lua", "ex/main.lua"}));
}

// A link that leads nowhere, a folder link out of its folder and a project folder that is itself a
// link out are refused by name, through the command too (a loop used to abort it); nothing outside
// the project is published. A folder link inside is not followed, with a warning.
TEST(PublishLinks, LinksThatLeadNowhereOrOut) {
    struct Case {
        const char* target;  // below the test folder
        const char* link;
        const char* says;  // after the link's quoted path
    };
    const Case cases[] = {
        {"project/res/ui/loop.png", "project/res/ui/loop.png", " is a link loop (through "},
        {"project/res/ui/gone.png", "project/res/ui/dangling.png", " is a dangling link (to "},
        {"elsewhere", "project/res/ui/more", " is a link to "},
        {"elsewhere", "project/scripts/ex/lib", " is a link to "},
    };
    for (const auto& c : cases) {
        Tree s;
        s.link(c.target, c.link);
        exshell::PublishReport report;
        EXPECT_FALSE(s.publish(&report)) << c.link;
        EXPECT_EQ(report.error.find("'" + s.path(c.link) + "'" + c.says), 0u) << report.error;
        auto r = testing_support::RunProcess(testing_support::ExshellPath(),
                                             {"publish", s.file, "--out", s.path("out"), "--dry-run"}, 30);
        EXPECT_EQ(r.exitCode, 1) << c.link << r.err;
        EXPECT_NE(r.err.find("'" + s.path(c.link) + "'" + c.says), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(s.path("out"))) << c.link;
    }

    // The resource folder itself a link to outside: refused, not published from there.
    Tree s;
    fs::remove_all(s.path("project/res/ui"));
    s.link("elsewhere", "project/res/ui");
    exshell::PublishReport report;
    EXPECT_FALSE(s.publish(&report));
    EXPECT_EQ(report.error.find("the folder '" + s.path("project/res/ui") + "' leads to "), 0u)
        << report.error;
    EXPECT_FALSE(fs::exists(s.path("out")));

    // A folder link inside is left alone: its files are published where they are, once.
    Tree inside;
    inside.dir.write("project/res/ui/sub/b.png", "another");
    inside.link("project/res/ui/sub", "project/res/ui/again");
    exshell::PublishReport ok;
    ASSERT_TRUE(inside.publish(&ok)) << ok.error;
    ASSERT_EQ(ok.warnings.size(), 1u);
    EXPECT_EQ(ok.warnings[0].find("'" + inside.path("project/res/ui/again") + "' is a link to the folder "),
              0u)
        << ok.warnings[0];
    EXPECT_EQ(inside.dir.read("out/7/res/ui/sub/b.png"), "another");
    EXPECT_FALSE(fs::exists(inside.path("out/7/res/ui/again")));
}

// A link planted under the temporary name is replaced, not written through.
TEST(PublishLinks, WriteNeverGoesThroughALinkedTemporaryFile) {
    Tree s;
    s.link("elsewhere/precious", "out/file.part");
    ASSERT_TRUE(exshell::WriteWholeFile(s.path("out/file"), "new bytes"));
    EXPECT_EQ(s.dir.read("out/file"), "new bytes");
    EXPECT_EQ(s.dir.read("elsewhere/precious"), "keep me");
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.path("out/file.part"))));
}

}  // namespace
