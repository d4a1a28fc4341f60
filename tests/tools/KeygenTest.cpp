// `exshell keygen` and `exshell publish --sign-key`, run as the built program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/Process.h"
#include "support/TestSupport.h"
#include "update/Signature.h"

namespace fs = std::filesystem;

namespace {

using testing_support::ExshellPath;
using testing_support::RunProcess;

// Strips line ends from the back only, so spaces and leading characters stay part of the
// comparison; an empty string comes back empty.
std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// A public key as keygen prints it: base64 of 32 bytes.
std::string DecodePublicKey(const std::string& printed) {
    std::string key;
    // An EXPECT, since a fatal assertion cannot be used in a function that returns a value: after
    // bad input the test is marked failed but runs on with whatever `key` holds.
    EXPECT_TRUE(content_signature::FromBase64(printed, content_signature::kPublicKeyBytes, &key)) << printed;
    return key;
}

unsigned Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Drops the file type and keeps the permission, set-id and sticky bits: a regular file with
    // st_mode 0100600 gives 0600.
    return st.st_mode & 07777;
}

// A small content project with scripts and one resource directory.
struct Project {
    testing_support::TempDir dir;
    std::string file;
    Project() {
        // Version "3" names the folder the output lands in, which is why the tests look below
        // out/3/.
        file = dir.write("content.json", R"({
  "version": "3",
  "scripts": {"folder": "scripts"},
  "resources": {"directories": [{"name": "ui", "folder": "res/ui"}], "games": [["ui"]]}
})");
        dir.write("scripts/ex/main.lua", "return 0\n");
        dir.write("res/ui/font.fnt", "font data");
    }
    // Lies inside the project's own folder, so `dir` can read published files as "out/3/...".
    std::string out() const { return dir.path() + "out/"; }
    testing_support::ProcessResult publish(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args = {"publish", file, "--out", out(), "--url", "http://127.0.0.1:9"};
        // The extra arguments go last, so a lone "--sign-key" ends the command line without its
        // value, which the last check of the refusal test relies on.
        args.insert(args.end(), extra.begin(), extra.end());
        return RunProcess(ExshellPath(), args, 60);
    }
};

TEST(Keygen, WritesAnOwnerOnlyKeyAndPrintsThePublicKey) {
    testing_support::TempDir dir;
    const std::string keyFile = dir.path() + "content.key";
    // The child inherits the widest umask: the private key must still be owner-only.
    mode_t old = ::umask(0);
    auto r = RunProcess(ExshellPath(), {"keygen", "--out", keyFile}, 30);
    ::umask(old);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string printed = Trim(r.out);
    EXPECT_EQ(DecodePublicKey(printed).size(), content_signature::kPublicKeyBytes);
    EXPECT_EQ(Mode(keyFile), 0600u);
    EXPECT_EQ(Trim(dir.read("content.key.pub")), printed);
    EXPECT_EQ(dir.read("content.key").find(printed), std::string::npos)
        << "the private key file holds the secret key, not the printed text";

    // An existing key is never overwritten; a second key differs.
    const std::string before = dir.read("content.key");
    auto again = RunProcess(ExshellPath(), {"keygen", "--out", keyFile}, 30);
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("exists already"), std::string::npos) << again.err;
    EXPECT_EQ(dir.read("content.key"), before);
    auto second = RunProcess(ExshellPath(), {"keygen", "--out", dir.path() + "second.key"}, 30);
    ASSERT_EQ(second.exitCode, 0) << second.err;
    EXPECT_NE(Trim(second.out), printed);
}

TEST(Keygen, UsageErrors) {
    testing_support::TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* mentions;
    };
    // Exit status 2 stands for a command line that cannot be used, 1 for a valid one whose work
    // failed, and 0 for help.
    const Case cases[] = {
        {{"keygen"}, 2, "no key file given"},
        {{"keygen", "--out"}, 2, "--out needs a value"},
        {{"keygen", "--bits", "4096"}, 2, "unknown option '--bits'"},
        {{"keygen", "--help"}, 0, "usage: exshell keygen"},
        {{"keygen", "--out", dir.path() + "no/such/folder/k"}, 1, "cannot create"},
        {{"--help"}, 0, "keygen"},
        {{"publish", "--help"}, 0, "--sign-key"},
    };
    for (const Case& c : cases) {
        auto r = RunProcess(ExshellPath(), c.args, 30);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0] << " " << r.err;
        // Both streams are searched together, so a case need not say which one carries its text.
        EXPECT_NE((r.out + r.err).find(c.mentions), std::string::npos) << r.out << r.err;
    }
}

TEST(Keygen, PublishSignsWhatDevicesTrustAndAddsTheSha256) {
    Project p;
    const std::string keyFile = p.dir.path() + "keys/content.key";
    // Made beforehand because keygen fails with "cannot create" when the key's folder does not
    // exist, as the usage cases show.
    fs::create_directories(p.dir.path() + "keys");
    auto k = RunProcess(ExshellPath(), {"keygen", "--out", keyFile}, 30);
    ASSERT_EQ(k.exitCode, 0) << k.err;
    const std::string publicKey = DecodePublicKey(Trim(k.out));

    auto r = p.publish({"--sign-key", keyFile});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("signing with public key " + Trim(k.out)), std::string::npos) << r.out;
    const std::string out = p.out() + "3/";
    for (const char* file : {"lua_config.json", "res_config.json", "res/ui/lists"}) {
        SCOPED_TRACE(file);
        std::string bytes, sig;
        ASSERT_TRUE(fs::exists(out + file + std::string(".sig")));
        bytes = p.dir.read(std::string("out/3/") + file);
        sig = p.dir.read(std::string("out/3/") + file + ".sig");
        EXPECT_EQ(content_signature::Verify(publicKey, bytes.data(), bytes.size(), sig.data(), sig.size()),
                  content_signature::Check::kOk);
        // One added space must break the signature, which shows that the check above depends on
        // the exact bytes of the file.
        bytes += " ";
        EXPECT_EQ(content_signature::Verify(publicKey, bytes.data(), bytes.size(), sig.data(), sig.size()),
                  content_signature::Check::kDoesNotVerify);
    }
    // The descriptor's "sha256" is the package's, as the system's own tool computes it.
    const std::string descriptor = p.dir.read("out/3/lua_config.json");
    // The searched text "zip":" is 7 characters long, so zipAt is the first character of the
    // package name, which runs up to the next quote.
    const size_t zipAt = descriptor.find("\"zip\":\"") + 7;
    const std::string package = descriptor.substr(zipAt, descriptor.find('"', zipAt) - zipAt);
    ASSERT_FALSE(package.empty()) << descriptor;
    auto sum = RunProcess("/usr/bin/sha256sum", {out + package}, 30);
    ASSERT_EQ(sum.exitCode, 0) << sum.err;
    // sha256sum prints the digest first, 32 bytes as 64 hex digits, and the file name after it.
    const std::string sha = sum.out.substr(0, 64);
    EXPECT_NE(p.dir.read("out/3/lua_config.json").find("\"sha256\":\"" + sha + "\""), std::string::npos);
    EXPECT_FALSE(fs::exists(out + package + ".sig")) << "the package is vouched for by the signed descriptor";

    // A dry run unsigned tells what the real run will do: the old signatures go, none is stale.
    auto dry = p.publish({"--dry-run", "--unsigned"});
    ASSERT_EQ(dry.exitCode, 0) << dry.err;
    EXPECT_EQ((dry.out + dry.err).find(".sig"), std::string::npos) << dry.out << dry.err;
    // Still there: the dry run reported on the unsigned publish without carrying it out.
    EXPECT_TRUE(fs::exists(out + "lua_config.json.sig"));

    // Published again unsigned: no signature stays behind, and the descriptor is as before.
    auto plain = p.publish({"--unsigned"});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    for (const char* file : {"lua_config.json.sig", "res_config.json.sig", "res/ui/lists.sig"})
        EXPECT_FALSE(fs::exists(out + file)) << file;
    // The descriptor carries the digest only when it is signed.
    EXPECT_EQ(p.dir.read("out/3/lua_config.json").find("\"sha256\""), std::string::npos);
}

TEST(Keygen, PublishRefusesAKeyItCannotUseOrWouldServe) {
    Project p;
    auto k = RunProcess(ExshellPath(), {"keygen", "--out", p.dir.path() + "content.key"}, 30);
    ASSERT_EQ(k.exitCode, 0) << k.err;
    // A readable file of the wrong kind: it holds the printed public key, so the refusal must come
    // from its content and not from a failed read.
    p.dir.write("public.key", Trim(k.out) + "\n");
    // Writing this key creates the output folder before any publish, so the check in the loop
    // looks for the version folder "3" instead of out() itself.
    p.dir.write("out/inside.key", p.dir.read("content.key"));
    // The same bytes as content.key under another name, in a folder that gets published. The last
    // case passes content.key, which itself lies outside the published folders, so only a
    // comparison by content can find the copy.
    p.dir.write("res/ui/copied.key", p.dir.read("content.key"));
    struct Case {
        const char* keyFile;
        const char* mentions;
    };
    const Case cases[] = {
        {"missing.key", "cannot read the signing key"},
        {"public.key", "is not a private key"},
        {"out/inside.key", "lies inside the output folder"},
        {"content.key", "would be published as 'copied.key'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyFile);
        auto r = p.publish({"--sign-key", p.dir.path() + c.keyFile});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
        // Checked after each case on the same project, so a refusal that came too late, with part
        // of the version already written, would show here.
        EXPECT_FALSE(fs::exists(p.out() + "3")) << "nothing is written";
    }
    // The option without its value is a usage error, hence 2 and not the 1 of a key that was
    // refused.
    EXPECT_EQ(p.publish({"--sign-key"}).exitCode, 2);
}

}  // namespace
