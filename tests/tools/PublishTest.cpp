/*
 * Publishes small content projects into temporary folders and compares the served tree, the report
 * and the exit codes with what the inputs call for. Project writes the sources, publish() runs the
 * publisher in process, and read() looks inside the tree it produced, so a read needs a successful
 * publish before it. package() follows the descriptor to the zip, whose bytes ZipNames and
 * ZipEntry then open in memory. The output folder belongs to the Project, so a second publish
 * works over the first one's tree, which the republishing tests rest on. Tests that need another
 * project file build their own TempDir, and two tests also run the exshell program as a child
 * process.
 */
#include <gtest/gtest.h>

#include <rapidjson/document.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "exshell/CheckCommand.h"
#include "exshell/Publisher.h"
#include "host/script/Xxtea.h"
#include "kiv/ImageDecoder.h"
#include "kiv/MD5Util.h"
#include "support/Process.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

const char kUrl[] = "http://127.0.0.1:9/";

// Takes the length from the string, so zero bytes inside binary content count. The cast to 32 bits
// holds for inputs under 4 GiB.
std::string Md5(const std::string& s) {
    return Kiv::MD5Util::Encode(s.data(), static_cast<uint32_t>(s.size()));
}

// A content project with nested scripts and two resource directories.
struct Project {
    testing_support::TempDir dir;
    std::string file;
    // Both arguments are pasted into the JSON as they are: extraScripts has to start with its own
    // comma, as in `, "encrypt": true`, and uiScramble has to be a bare JSON value such as true.
    explicit Project(const std::string& extraScripts = "", const std::string& uiScramble = "false") {
        // The path that write returns is what publish() passes on as the project file. The version
        // "7" in the text is also the folder name that read() has built in, so the two change
        // together.
        file = dir.write("content.json", R"({
  "version": "7",
  "scripts": {"folder": "scripts", "package": "game.zip", "descriptor": "lua.json")" +
                                             extraScripts + R"(},
  "resources": {
    "catalogue": "res.json",
    "directories": [
      {"name": "ui", "folder": "res/ui", "scramble": )" +
                                             uiScramble + R"(},
      {"name": "level1", "folder": "res/level1"}
    ],
    "games": [["ui"], ["ui", "level1"]]
  }
})");
        dir.write("scripts/ex/main.lua", "luaprint('hi')\nreturn 0\n");
        dir.write("scripts/ex/game/rules.lua", "return {}\n");
        dir.write("scripts/top.lua", "x = 1\n");
        // The hex escape stops at P, which is no hex digit, so the content is the byte 0x89
        // followed by "PNG fake picture". Tests repeat this literal to work out the expected
        // digest and bytes.
        dir.write("res/ui/button.png", "\x89PNG fake picture");
        dir.write("res/ui/font.fnt", "font data");
        dir.write("res/level1/map.json", "{\"tiles\":[1,2,3]}");
    }
    std::string out() const { return dir.path() + "out"; }
    // With expectOk false a publish that succeeds fails the test. The check is an EXPECT because
    // an ASSERT cannot be used in a function that returns a value; the caller gets the report
    // either way and can look into its error.
    exshell::PublishReport publish(bool expectOk = true, bool prune = false) const {
        exshell::PublishOptions o;
        o.projectFile = file;
        o.outDir = out();
        o.url = kUrl;
        o.prune = prune;
        exshell::PublishReport r;
        EXPECT_EQ(exshell::Publish(o, &r), expectOk) << r.error;
        return r;
    }
    std::string read(const std::string& rel) const { return dir.read("out/7/" + rel); }
    // The package's name as the descriptor gives it: it carries the digest.
    std::string package() const {
        rapidjson::Document descriptor;
        descriptor.Parse(read("lua.json").c_str());
        // A descriptor that did not parse or has no "zip" gives an empty name instead of tripping
        // a rapidjson assertion. The characters are copied into the returned string before the
        // document that owns them goes away.
        return descriptor.IsObject() && descriptor.HasMember("zip") ? descriptor["zip"].GetString() : "";
    }
};

std::vector<std::string> ZipNames(const std::string& bytes) {
    zip_error_t err;
    // The 0 leaves the buffer with the caller: libzip reads straight from bytes, which must
    // outlive the open archive.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
    std::vector<std::string> names;
    if (!z) {
        // A failed open leaves the source with the caller, so it is freed here; after a successful
        // open zip_close releases it.
        zip_source_free(src);
        return names;
    }
    // Names come out in the order the archive stores them, unsorted, so a caller can check the
    // order of the entries too.
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i)
        names.emplace_back(zip_get_name(z, i, 0));
    zip_close(z);
    return names;
}

// An archive that does not open, a missing entry and an empty entry all give an empty string, so a
// caller has to compare with content that is not empty.
std::string ZipEntry(const std::string& bytes, const std::string& name) {
    zip_error_t err;
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
    std::string out;
    zip_stat_t st;
    if (z && zip_stat(z, name.c_str(), 0, &st) == 0) {
        zip_file_t* f = zip_fopen(z, name.c_str(), 0);
        // zip_stat reports the uncompressed size, so the buffer has room for the whole entry in a
        // single read.
        out.resize(st.size);
        zip_fread(f, out.data(), st.size);
        zip_fclose(f);
    }
    if (z)
        zip_close(z);
    return out;
}

TEST(Publish, WritesTheServedTree) {
    Project p;
    auto report = p.publish();
    EXPECT_TRUE(report.warnings.empty());

    rapidjson::Document descriptor;
    descriptor.Parse(p.read("lua.json").c_str());
    ASSERT_TRUE(descriptor.IsObject());
    const std::string package = p.read(descriptor["zip"].GetString());
    // The descriptor's digest and the digest in the package's name are both checked against the
    // bytes actually served, not against each other.
    EXPECT_EQ(descriptor["md5"].GetString(), Md5(package));
    EXPECT_EQ(descriptor["zip"].GetString(), "game-" + Md5(package) + ".zip");

    // Every folder entry comes before the entries inside it.
    auto names = ZipNames(package);
    EXPECT_EQ(names,
              (std::vector<std::string>{"ex/", "ex/game/", "ex/game/rules.lua", "ex/main.lua", "top.lua"}));
    EXPECT_EQ(ZipEntry(package, "ex/main.lua"), "luaprint('hi')\nreturn 0\n");

    rapidjson::Document catalogue;
    catalogue.Parse(p.read("res.json").c_str());
    ASSERT_TRUE(catalogue.IsObject());
    EXPECT_STREQ(catalogue["url"].GetString(), "http://127.0.0.1:9/7/res/");
    ASSERT_EQ(catalogue["list"].Size(), 2u);
    EXPECT_STREQ(catalogue["list"][1].GetString(), "level1");
    ASSERT_EQ(catalogue["games"].Size(), 2u);
    EXPECT_EQ(catalogue["games"][1].Size(), 2u);

    const std::string version = p.read("res/ui/version");
    // atoi gives 0 for text that does not start with a number, so this also shows that the file
    // begins with digits.
    EXPECT_GT(atoi(version.c_str()), 0);
    // The list opens with the exact bytes of the version file, then has one line per file, name,
    // space and digest, with button.png before font.fnt.
    EXPECT_EQ(p.read("res/ui/lists"), version + "button.png " + Md5("\x89PNG fake picture") + "\nfont.fnt " +
                                          Md5("font data") + "\n");
    EXPECT_EQ(p.read("res/ui/button.png"), "\x89PNG fake picture");
    EXPECT_GT(atoi(p.read("res/level1/version").c_str()), 0);
}

TEST(Publish, RepublishingChangesOnlyChangedDirectories) {
    Project p;
    p.publish();
    // Looked up through the descriptor on each read, since the package's file name changes along
    // with its content.
    const std::string firstPackage = p.read(p.package());
    const std::string ui = p.read("res/ui/version"), level1 = p.read("res/level1/version");
    auto again = p.publish();
    EXPECT_EQ(p.read(p.package()), firstPackage) << "an unchanged package must keep its digest";
    EXPECT_EQ(p.read("res/ui/version"), ui);
    EXPECT_EQ(p.read("res/level1/version"), level1);

    p.dir.write("res/level1/map.json", "{\"tiles\":[4]}");
    p.publish();
    EXPECT_EQ(p.read("res/ui/version"), ui);
    const std::string level1Now = p.read("res/level1/version");
    EXPECT_NE(level1Now, level1);
    // Comparing just the leading bytes is enough here: the list must carry the new version, not
    // the one from the first publish.
    EXPECT_EQ(p.read("res/level1/lists").substr(0, level1Now.size()), level1Now);

    // A file dropped from a directory is a change; the served copy goes with --prune.
    fs::remove(p.dir.path() + "res/ui/font.fnt");
    // The second argument turns on pruning. The version has to change because the set of files
    // did, although button.png kept its bytes.
    p.publish(true, true);
    EXPECT_NE(p.read("res/ui/version"), ui);
    EXPECT_FALSE(fs::exists(p.out() + "/7/res/ui/font.fnt"));
    // Compared with the version from the second change, not the first: pruning and the change in
    // ui must leave level1 where it was.
    EXPECT_EQ(p.read("res/level1/version"), level1Now);
}

TEST(Publish, RefusesWhatADeviceCannotInstall) {
    struct Case {
        const char* file;
        const char* content;
        const char* why;
    };
    // A line of the served list separates name and digest with a space, so white space in a name
    // would make it ambiguous. A source file called "lists" would land on the list the publisher
    // writes into the same folder.
    const Case cases[] = {
        {"res/ui/big button.png", "x", "white space"},
        {"res/ui/tab\tname.png", "x", "white space"},
        {"res/level1/empty.bin", "", "is empty"},
        {"res/ui/lists", "x", "own \"lists\""},
    };
    for (const auto& c : cases) {
        // A fresh project for each case means the output folder does not exist beforehand, so its
        // absence afterwards shows that the refusal came before any writing.
        Project p;
        std::string path = p.dir.write(c.file, c.content);
        auto report = p.publish(false);
        EXPECT_NE(report.error.find(path), std::string::npos) << report.error;
        EXPECT_NE(report.error.find(c.why), std::string::npos) << report.error;
        EXPECT_FALSE(fs::exists(p.out())) << "nothing is written when the project is refused";
    }
}

// Served files that would land on one another.
TEST(Publish, RefusesClashingNames) {
    struct Case {
        const char* scripts;
        const char* resources;
    };
    // The first row gives package and descriptor one name. Three rows take "res", the folder the
    // resources are served under. The fourth names the catalogue lua_config.json, which is the
    // descriptor's name when the project sets none.
    const Case cases[] = {
        {R"({"folder": "s", "package": "same.json", "descriptor": "same.json"})", nullptr},
        {R"({"folder": "s", "package": "res"})", nullptr},
        {R"({"folder": "s", "descriptor": "res"})", nullptr},
        {R"({"folder": "s"})", R"({"catalogue": "lua_config.json"})"},
        {R"({"folder": "s"})", R"({"catalogue": "res"})"},
    };
    for (const auto& c : cases) {
        testing_support::TempDir dir;
        dir.write("s/ex/main.lua", "return 0\n");
        // The object stays open so that "resources" can be added; the closing brace comes with the
        // write below. A null resources leaves that member out altogether.
        std::string json = std::string(R"({"version": "1", "scripts": )") + c.scripts;
        if (c.resources)
            json += std::string(R"(, "resources": )") + c.resources;
        exshell::PublishOptions o;
        o.projectFile = dir.write("content.json", json + "}");
        o.outDir = dir.path() + "out";
        o.url = kUrl;
        exshell::PublishReport r;
        EXPECT_FALSE(exshell::Publish(o, &r)) << json;
        EXPECT_NE(r.error.find("content.json"), std::string::npos) << r.error;
        EXPECT_FALSE(fs::exists(o.outDir)) << json;
    }
}

// A hand-written project file's slip is named: its line, or the game and the name.
TEST(Publish, NamesTheSlipInTheProjectFile) {
    const struct {
        const char* json;
        const char* message;
    } cases[] = {
        {"{\n  \"version\": \"1\",\n  \"scripts\": {\"folder\": \"s\",}\n}",
         "content.json: not JSON, line 3: "},
        {"[1]", "content.json: not a JSON object"},
        {R"({"version": "1", "resources": {"directories": [], "games": [[], ["ui"]]}})",
         "content.json: resources: game 1 names the directory 'ui', which is not in \"directories\""},
    };
    for (const auto& c : cases) {
        testing_support::TempDir dir;
        exshell::PublishOptions o;
        o.projectFile = dir.write("content.json", c.json);
        o.outDir = dir.path() + "out";
        o.url = kUrl;
        exshell::PublishReport r;
        EXPECT_FALSE(exshell::Publish(o, &r));
        EXPECT_NE(r.error.find(c.message), std::string::npos) << r.error;
    }
}

TEST(Publish, RefusesAnEmptyScriptsFolder) {
    Project p;
    fs::remove_all(p.dir.path() + "scripts");
    // The folder is created again so that the refusal is about a folder without files, not about a
    // missing one.
    fs::create_directories(p.dir.path() + "scripts");
    auto report = p.publish(false);
    EXPECT_NE(report.error.find("scripts"), std::string::npos) << report.error;
    EXPECT_NE(report.error.find("holds no files"), std::string::npos) << report.error;
    EXPECT_FALSE(fs::exists(p.out()));
}

// An empty script still publishes, with a warning, whereas an empty resource file is refused. The
// ASSERT on the count guards the indexing after it.
TEST(Publish, WarnsAboutEmptyScripts) {
    Project p;
    p.dir.write("scripts/ex/empty.lua", "");
    auto report = p.publish();
    ASSERT_EQ(report.warnings.size(), 1u);
    EXPECT_NE(report.warnings[0].find("ex/empty.lua"), std::string::npos);
}

TEST(Publish, WarnsWhenThePackageHasNoMainScript) {
    Project p;
    // rules.lua and top.lua remain, so the package still has content and the missing main script
    // is a warning, not a refusal.
    fs::remove(p.dir.path() + "scripts/ex/main.lua");
    auto report = p.publish();
    ASSERT_EQ(report.warnings.size(), 1u);
    EXPECT_NE(report.warnings[0].find("has no ex/main.lua"), std::string::npos) << report.warnings[0];
    EXPECT_FALSE(p.read(p.package()).empty());
}

TEST(Publish, ScramblesPicturesAndEncryptsScripts) {
    Project p(R"(, "encrypt": true)", "true");
    p.publish();
    std::string stored = p.read("res/ui/button.png");
    std::string plain = stored;
    // Apply works in place and undoes itself: here it turns the served bytes back into the
    // picture, while CopiesBigFilesWhole uses the same call to get from the picture to the served
    // bytes.
    Kiv::ImageDecoder::Apply(reinterpret_cast<unsigned char*>(plain.data()), plain.size());
    EXPECT_EQ(plain, "\x89PNG fake picture");
    // The listed digest is that of the scrambled bytes, the ones a device downloads, not of the
    // source picture.
    EXPECT_NE(p.read("res/ui/lists").find("button.png " + Md5(stored)), std::string::npos);
    EXPECT_EQ(p.read("res/ui/font.fnt"), "font data") << "only pictures are scrambled";

    std::string script = ZipEntry(p.read(p.package()), "ex/main.lua");
    // The seven characters in front mark an encrypted script; DecryptFile is given the same mark
    // along with the key.
    EXPECT_EQ(script.substr(0, 7), "cegdzcq");
    std::string decrypted;
    ASSERT_TRUE(host::xxtea::DecryptFile(script, EXSHELL_SCRIPT_KEY, "cegdzcq", &decrypted));
    EXPECT_EQ(decrypted, "luaprint('hi')\nreturn 0\n");
}

TEST(Publish, CommandLine) {
    Project p;
    using testing_support::RunProcess;
    auto ok =
        RunProcess(testing_support::ExshellPath(), {"publish", p.file, "--out", p.out(), "--url", kUrl});
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
    EXPECT_NE(ok.out.find("res.json (url http://127.0.0.1:9/7/res/)"), std::string::npos) << ok.out;
    // Exit code 2 stands for a command line that lacks a required argument, here --out and next
    // the project file. The run with a missing file also has no --url, yet it gets as far as
    // reading the project and ends with 1.
    EXPECT_EQ(RunProcess(testing_support::ExshellPath(), {"publish", p.file}).exitCode, 2);
    EXPECT_EQ(RunProcess(testing_support::ExshellPath(), {"publish", "--out", p.out()}).exitCode, 2);
    auto missing =
        RunProcess(testing_support::ExshellPath(), {"publish", p.file + ".nope", "--out", p.out()});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("cannot read the project file"), std::string::npos);
}

// A resource file over several read chunks is copied byte for byte with the digest of all of it,
// and left alone when the tree holds it already; a scrambled picture is transformed whole.
TEST(Publish, CopiesBigFilesWhole) {
    Project p("", "true");
    // 3 MiB and 5 bytes, so the last read of any power-of-two chunk size above 4 bytes is a
    // partial one.
    std::string big(3 * 1024 * 1024 + 5, '\0');
    // The second term shifts the pattern by one every 4096 bytes, so neighbouring blocks differ:
    // byte 0 is 0 and byte 4096 is 1.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + i / 4096);
    p.dir.write("res/level1/big.bin", big);
    exshell::PublishReport first = p.publish();
    EXPECT_EQ(p.read("res/level1/big.bin"), big);
    EXPECT_NE(p.read("res/level1/lists").find("big.bin " + Md5(big)), std::string::npos);
    std::string picture = "\x89PNG fake picture";
    Kiv::ImageDecoder::Apply(reinterpret_cast<unsigned char*>(picture.data()), picture.size());
    EXPECT_EQ(p.read("res/ui/button.png"), picture);

    exshell::PublishReport again = p.publish();
    // An empty list covers the descriptor, catalogue and package as well as the resources: a
    // repeat with the same input rewrites nothing.
    EXPECT_TRUE(again.written.empty()) << ::testing::PrintToString(again.written);
    EXPECT_NE(std::find(again.kept.begin(), again.kept.end(), "res/level1/big.bin"), again.kept.end());
    // Flips one bit in the last byte and keeps the size, so a comparison by size, or a digest that
    // missed the short last chunk, would take the file for unchanged.
    big.back() ^= 1;
    p.dir.write("res/level1/big.bin", big);
    exshell::PublishReport changed = p.publish();
    EXPECT_NE(std::find(changed.written.begin(), changed.written.end(), "res/level1/big.bin"),
              changed.written.end());
    EXPECT_EQ(p.read("res/level1/big.bin"), big);
}

// Every address publish accepts, `verify` and `check` accept too: they follow the same rule.
TEST(Publish, WhatItAcceptsVerifyAndCheckAccept) {
    // The addresses cover schemes in mixed case, a path with a slash at the end, and a bracketed
    // IPv6 host with a port.
    for (const char* url : {"HTTP://127.0.0.1:9", "Https://cdn.example.test/game/", "https://[::1]:8443"}) {
        SCOPED_TRACE(url);
        Project p;
        exshell::PublishOptions o;
        o.projectFile = p.file;
        o.outDir = p.out();
        o.url = url;
        exshell::PublishReport r;
        ASSERT_TRUE(exshell::Publish(o, &r)) << r.error;
        auto verify = testing_support::RunProcess(testing_support::ExshellPath(), {"verify", p.out()}, 30);
        EXPECT_EQ(verify.exitCode, 0) << verify.out;

        std::string base = url;
        while (base.back() == '/')
            base.pop_back();
        p.dir.write("app/init/init.json", "{\"url\": \"" + base + "\"}");
        // The app folder holds little more than this one setting, so findings under other keys are
        // let through; just one about "url" fails the test.
        for (const exshell::CheckFinding& f : exshell::CheckApp(p.dir.path() + "app"))
            EXPECT_NE(f.key, "url") << exshell::FindingLine(f);
    }
}

}  // namespace
