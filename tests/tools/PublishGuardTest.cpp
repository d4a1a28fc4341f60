// What the publisher guards in a release: the catalogue's "parallel" under a signature, the
// project's keys, the tree's signatures. The real publisher on real files, the real exshell binary
// where the exit status is the point.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "exshell/FileIo.h"
#include "exshell/KeyFile.h"
#include "support/Process.h"
#include "support/TestSupport.h"
#include "update/ContentFormat.h"
#include "update/Signature.h"

namespace {

using testing_support::ExshellPath;
using testing_support::ProcessResult;
using testing_support::RunProcess;

const char kUrl[] = "http://127.0.0.1:9";

// A small project with scripts and one resource directory; `resources`, `scripts` and `top` are
// spliced into its "resources", its "scripts" and the project object.
struct Guarded {
    testing_support::TempDir dir;
    std::string file;
    explicit Guarded(const std::string& resources = R"("catalogue": "res.json")",
                     const std::string& scripts = "", const std::string& top = "") {
        file = dir.write("content.json", R"({"version": "3", "url": ")" + std::string(kUrl) + "\"" + top +
                                             R"(, "scripts": {"folder": "scripts")" + scripts + R"(},
 "resources": {)" + resources + R"(, "directories": [{"name": "ui", "folder": "ui"}]}})");
        dir.write("scripts/ex/main.lua", "return 0\n");
        dir.write("ui/a.txt", "alpha");
    }
    std::string out() const { return dir.path() + "out"; }
    std::string tree() const { return out() + "/3/"; }
    // A key pair in DIR/NAME; returns the public half as base64.
    std::string key(const std::string& name) const {
        std::string base64, error;
        EXPECT_TRUE(exshell::WriteNewKeyPair(dir.path() + name, &base64, &error)) << error;
        return base64;
    }
    ProcessResult publish(std::vector<std::string> extra = {}) const {
        std::vector<std::string> args = {"publish", file, "--out", out()};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunProcess(ExshellPath(), args, 60);
    }
    std::string read(const std::string& rel) const {
        std::string s;
        exshell::ReadWholeFile(tree() + rel, &s);
        return s;
    }
};

TEST(PublishGuard, SignedCatalogueCarriesParallel) {
    Guarded p(R"("catalogue": "res.json", "parallel": 4)");
    const std::string pub = p.key("key");
    ProcessResult r = p.publish({"--sign-key", p.dir.path() + "key"});
    ASSERT_EQ(r.exitCode, 0) << r.err;

    const std::string catalogue = p.read("res.json");
    content_format::Catalogue c;
    ASSERT_TRUE(content_format::ReadCatalogue(catalogue.data(), catalogue.size(), &c, nullptr, nullptr));
    EXPECT_EQ(c.parallel, 4) << catalogue;
    std::string raw;
    ASSERT_TRUE(content_signature::FromBase64(pub, content_signature::kPublicKeyBytes, &raw));
    const std::string sig = p.read("res.json.sig");
    EXPECT_EQ(content_signature::Verify(raw, catalogue.data(), catalogue.size(), sig.data(), sig.size()),
              content_signature::Check::kOk);
    ProcessResult verify = RunProcess(ExshellPath(), {"verify", p.out(), "--pubkey", pub}, 30);
    EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;

    // Without the key the catalogue says nothing; a value a device would clip or ignore is refused.
    Guarded plain;
    ASSERT_EQ(plain.publish().exitCode, 0);
    EXPECT_EQ(plain.read("res.json").find("parallel"), std::string::npos);
    for (const char* bad : {R"("parallel": 0)", R"("parallel": 17)", R"("parallel": "4")"}) {
        Guarded b(bad);
        ProcessResult refused = b.publish();
        EXPECT_EQ(refused.exitCode, 1) << bad;
        EXPECT_NE(refused.err.find("\"parallel\" must be a whole number from 1 to 16"), std::string::npos)
            << refused.err;
    }
}

}  // namespace

namespace {

// A misspelt key is named with the key it was meant to be; --strict turns that into a refusal.
TEST(PublishGuard, NamesUnknownProjectKeysAndStrictRefusesThem) {
    Guarded p(R"("catalog": "res.json", "games": [], "gmaes": [])", R"(, "encrpyt": true)",
              R"(, "publish_to": "x")");
    std::string text;
    exshell::ReadWholeFile(p.file, &text);
    text.replace(text.find(R"("folder": "ui")"), 14, R"("folder": "ui", "scramlbe": true)");
    exshell::WriteWholeFile(p.file, text);
    ProcessResult strict = p.publish({"--strict"});
    EXPECT_EQ(strict.exitCode, 1);
    EXPECT_NE(strict.err.find("--strict: 5 warnings, nothing published"), std::string::npos) << strict.err;
    EXPECT_FALSE(std::filesystem::exists(p.out()));

    ProcessResult r = p.publish();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    for (const char* named :
         {R"("resources.catalog" is not a project key: likely a typo of "catalogue")",
          R"("scripts.encrpyt" is not a project key: likely a typo of "encrypt")",
          R"("resources.directories[0].scramlbe" is not a project key: likely a typo of "scramble")",
          R"("resources.gmaes" is not a project key: likely a typo of "games")",
          R"("publish_to" is not a project key (the nearest is )"}) {
        EXPECT_NE(r.err.find(named), std::string::npos) << named << "\n" << r.err;
    }

    // A clean project passes --strict; a plain warning (no main script) fails it.
    Guarded clean;
    EXPECT_EQ(clean.publish({"--strict"}).exitCode, 0);
    clean.dir.write("scripts/other.lua", "return 1\n");
    std::filesystem::remove(clean.dir.path() + "scripts/ex/main.lua");
    EXPECT_EQ(clean.publish({"--strict"}).exitCode, 1);
}

}  // namespace

namespace {

// A forgotten --sign-key over a signed tree, and a signature by another key, are refused by the
// dry run and the publish alike, naming the ".sig" files; the switch that says so lets them pass.
TEST(PublishGuard, KeepsTheTreesSignatures) {
    Guarded p;
    const std::string pub = p.key("key");
    p.key("other");
    const std::string key = p.dir.path() + "key", other = p.dir.path() + "other";
    ASSERT_EQ(p.publish({"--sign-key", key}).exitCode, 0);
    const std::string signedCatalogue = p.read("res.json") + p.read("res.json.sig");
    const char* sigs = "lua_config.json.sig, res.json.sig, res/ui/lists.json.sig, res/ui/lists.sig";

    struct Case {
        std::vector<std::string> args;
        const char* refusal;  // nullptr: published
    };
    const std::vector<Case> cases = {
        {{"--dry-run"}, "is signed ("},
        {{}, "is signed ("},
        {{"--dry-run", "--sign-key", other}, "is signed with another key ("},
        {{"--sign-key", other}, "is signed with another key ("},
        {{"--sign-key", key}, nullptr},
        {{"--sign-key", key, "--new-key"}, nullptr},  // the same key: nothing to refuse
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        ProcessResult r = p.publish(c.args);
        if (!c.refusal) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            continue;
        }
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find(c.refusal + std::string(sigs)), std::string::npos) << r.err;
        EXPECT_EQ(p.read("res.json") + p.read("res.json.sig"), signedCatalogue) << "nothing written";
    }

    // --new-key re-signs with the other key; then the first key is the foreign one.
    ASSERT_EQ(p.publish({"--sign-key", other, "--new-key"}).exitCode, 0);
    EXPECT_EQ(RunProcess(ExshellPath(), {"verify", p.out(), "--pubkey", pub}, 30).exitCode, 1);
    EXPECT_EQ(p.publish({"--sign-key", key}).exitCode, 1);
    // --unsigned removes every signature, and a tree without any publishes unsigned as before.
    ASSERT_EQ(p.publish({"--unsigned"}).exitCode, 0);
    EXPECT_FALSE(std::filesystem::exists(p.tree() + "res.json.sig"));
    EXPECT_EQ(p.publish().exitCode, 0);

    // The switches only make sense with or without a key.
    EXPECT_EQ(p.publish({"--unsigned", "--sign-key", key}).exitCode, 2);
    EXPECT_EQ(p.publish({"--new-key"}).exitCode, 2);
}

}  // namespace
