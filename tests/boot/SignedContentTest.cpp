// Signed content end to end: content published and signed by the host program's publisher with a
// key of its keygen, served by a real loopback server, and a whole start of the app against it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "BootFixture.h"
#include "exshell/KeyFile.h"
#include "exshell/Publisher.h"
#include "kiv/MD5Util.h"
#include "kiv/ShellLevel.h"
#include "platform/files/Files.h"
#include "platform/http/HttpClient.h"
#include "platform/scene/Label.h"
#include "support/Frames.h"
#include "support/PublishedTree.h"
#include "support/hooks/TestHooks.h"
#include "update/ContentFormat.h"
#include "update/ExResource.h"
#include "update/Signature.h"

namespace fs = std::filesystem;

namespace boot_test {
namespace {

// The trailing number tells the refused item: 1 for the descriptor, 6 for the package. The reason
// is expected in the very next log line, which is why these are matched whole by lineAfter().
const std::string kDescriptorError = "Found local game.zip, compare md5 error.............1";
const std::string kPackageError = "Found local game.zip, compare md5 error.............6";
const std::string kBadKey = "init.json: content_pubkey is not base64 of a 32-byte public key";

using testing_support::PackageIn;

class SignedContentTest : public ContentBootTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ContentBootTest::SetUp());
        writeLoadingFlash();
        ASSERT_NO_FATAL_FAILURE(makeKeyPair("content.key", &publicKey));
        ASSERT_NO_FATAL_FAILURE(makeKeyPair("other.key", &otherPublicKey));
        project.write("scripts/ex/main.lua",
                      "boots = (boots or 0) + 1\nluaprint('main from the server ' .. boots)\n");
        writeUiProject();
    }
    // Publishes the project signed with `keyFile` ("" for unsigned), over whatever signed the tree
    // before: these cases change keys on purpose.
    void publish(const std::string& keyFile, int minShell = 0) {
        exshell::PublishOptions options = publishing();
        options.minShell = minShell;
        options.signKey = keyFile.empty() ? "" : keys.path() + keyFile;
        options.allowUnsigned = keyFile.empty();
        options.newKey = !keyFile.empty();
        publishWith(options);
    }
    // init/init.json with both updates on and, unless null, the given "content_pubkey" value (JSON).
    void writeSignedInit(const char* keyJson) {
        std::string key = keyJson ? std::string(R"(, "content_pubkey": )") + keyJson : "";
        writeInit(R"({"url": ")" + server.url() +
                  R"(", "version": "1", "lua_hot": true, "res_hot": true, "img_enc": false,
                      "lua_config": "lua_config.json", "res_config": "res_config.json")" +
                  key + "}");
    }
    void writeSignedInit() { writeSignedInit(("\"" + publicKey + "\"").c_str()); }
    // init/init.json for offline starts: scripts only, "lua_offline" on, with or without the key.
    void writeOfflineInit(bool withKey) {
        writeInit(R"({"url": ")" + server.url() +
                  R"(", "version": "1", "lua_hot": true, "res_hot": false, "lua_offline": true,
                      "lua_config": "lua_config.json")" +
                  (withKey ? R"(, "content_pubkey": ")" + publicKey + "\"" : std::string()) + "}");
    }

    // Runs a start to its end: true when the main script ran, false when the page shows an error.
    bool start() { return launchToEnd(); }

    // The line that follows `line` in the log, or "" when there is none.
    std::string lineAfter(const std::string& line) const {
        std::vector<std::string> texts = log.texts();
        for (size_t i = 0; i + 1 < texts.size(); ++i) {
            if (texts[i] == line)
                return texts[i + 1];
        }
        return "";
    }
    // The priority of the first line with this text, or -1 when there is none.
    int priorityOf(const std::string& text) const {
        for (const host::LogLine& l : log.lines()) {
            if (l.tag == "PXPXHH" && l.text == text)
                return l.priority;
        }
        return -1;
    }
    int signatureRequests() const {
        int n = 0;
        for (const std::string& t : server.targets())
            n += t.size() > 4 && t.compare(t.size() - 4, 4, content_format::kSignatureSuffix) == 0;
        return n;
    }
    // Nothing of the server's scripts reached the device.
    void expectNoScriptsInstalled() const {
        EXPECT_FALSE(fs::exists(data.path() + ".lua.zip"));
        EXPECT_TRUE(fs::is_empty(data.path() + ".lua/"));
        EXPECT_EQ(boots(), 0);
    }
    std::string url(const std::string& file) const { return server.url("/1/" + file); }
    std::string package() const { return PackageIn(served.read("1/lua_config.json")); }

    std::string publicKey, otherPublicKey;
};

TEST_F(SignedContentTest, ASignedTreeIsAcceptedWithOneSignatureRequestPerSignedFile) {
    publish("content.key");
    writeSignedInit();
    ASSERT_TRUE(start()) << failure();
    EXPECT_TRUE(log.contains("main from the server 1", "PXPXHH-lua"));
    EXPECT_EQ(server.requestCount("/1/lua_config.json.sig"), 1);
    EXPECT_EQ(server.requestCount("/1/res_config.json.sig"), 1);
    EXPECT_EQ(preloadDirectories(), "ok");
    EXPECT_EQ(server.requestCount("/1/res/ui/lists.sig"), 1);
    EXPECT_EQ(server.requestCount("/1/res/ui/lists.json.sig"), 1);
    EXPECT_EQ(signatureRequests(), 4);
    ExResource::Get()->tryLoadGame(0);
    EXPECT_TRUE(testing_support::PumpUntil([] { return ExResource::Get()->getGamePercent(0) == 100; }, 20));
    EXPECT_TRUE(fs::exists(data.path() + ".res/ui/logo.png"));

    // The next start reuses the kept package: its SHA-256 is checked too, nothing downloaded.
    freshEngine();
    ASSERT_TRUE(start()) << failure();
    EXPECT_TRUE(log.contains("local game.zip, same md5."));
    EXPECT_EQ(server.requestCount("/1/" + package()), 1);
}

// The switch's other side: without "content_pubkey" no signature is asked for, signed tree or not.
TEST_F(SignedContentTest, WithoutAKeyNoSignatureIsRequested) {
    for (const char* keyFile : {"content.key", ""}) {
        SCOPED_TRACE(keyFile);
        freshEngine();
        host::TestHooks::ResetResourceCatalogue();
        // Without this the second round could reuse the package kept by the first and would not go
        // through a download.
        fs::remove(data.path() + ".lua.zip");
        server.resetCounts();
        publish(keyFile);
        writeSignedInit(nullptr);
        int before = boots();
        launch();
        ASSERT_TRUE(testing_support::PumpUntil([&] { return boots() == before + 1; }, 20)) << failure();
        EXPECT_EQ(preloadDirectories(), "ok");
        EXPECT_EQ(signatureRequests(), 0);
    }
}

TEST_F(SignedContentTest, ARefusedDescriptorStopsTheScriptStepWithNothingInstalled) {
    struct Case {
        const char* name;
        std::function<void(const testing_support::TempDir& served)> damage;
        const char* what;
    };
    const Case cases[] = {
        {"descriptor changed",
         [](const testing_support::TempDir& t) {
             std::string d = t.read("1/lua_config.json");
             t.write("1/lua_config.json", d.substr(0, d.size() - 1) + " \n");
         },
         content_signature::kDoesNotVerify},
        {"signature missing",
         [](const testing_support::TempDir& t) { fs::remove(t.path() + "1/lua_config.json.sig"); },
         content_signature::kMissing},
        {"signature not base64",
         [](const testing_support::TempDir& t) { t.write("1/lua_config.json.sig", "not a signature\n"); },
         content_signature::kDoesNotVerify},
        {"signature of the catalogue",
         [](const testing_support::TempDir& t) {
             t.write("1/lua_config.json.sig", t.read("1/res_config.json.sig"));
         },
         content_signature::kDoesNotVerify},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshEngine();
        log.clear();
        publish("content.key");
        c.damage(served);
        writeSignedInit();
        EXPECT_FALSE(start());
        EXPECT_EQ(failure(), "Failed: 2");
        EXPECT_EQ(lineAfter(kDescriptorError), url("lua_config.json") + ": " + c.what);
        EXPECT_EQ(server.requestCount("/1/" + package()), 0);
        expectNoScriptsInstalled();
    }
}

TEST_F(SignedContentTest, APackageThatDiffersFromTheSignedDescriptorIsRefused) {
    publish("content.key");
    writeSignedInit();
    // Another package under the same name: its MD5 already differs from the signed one.
    project.write("scripts/ex/main.lua", "luaprint('not what was signed')\n");
    testing_support::TempDir other;
    {
        exshell::PublishOptions options = publishing();
        options.outDir = other.path();
        ASSERT_NO_FATAL_FAILURE(publishWith(options));
    }
    served.write("1/" + package(), other.read("1/" + PackageIn(other.read("1/lua_config.json"))));
    EXPECT_FALSE(start());
    EXPECT_EQ(failure(), "Failed: 2");
    EXPECT_TRUE(log.contains(kPackageError));
    expectNoScriptsInstalled();

    // A descriptor signed by the key's holder whose "sha256" is not the package's: the MD5 alone
    // does not let the package in.
    freshEngine();
    log.clear();
    publish("content.key");
    std::string d = served.read("1/lua_config.json");
    const std::string sha = content_signature::Sha256Hex(served.read("1/" + package()).data(),
                                                         served.read("1/" + package()).size());
    ASSERT_NE(d.find(sha), std::string::npos);
    d.replace(d.find(sha), sha.size(), std::string(64, '0'));
    served.write("1/lua_config.json", d);
    std::string secret, pub, error;
    ASSERT_TRUE(exshell::ReadSecretKey(keys.path() + "content.key", &secret, &pub, &error)) << error;
    served.write("1/lua_config.json.sig", content_signature::SignatureFile(secret, d.data(), d.size()));
    EXPECT_FALSE(start());
    EXPECT_EQ(failure(), "Failed: 2");
    EXPECT_EQ(lineAfter(kPackageError), url(package()) + ": " + content_signature::kSha256Differs);
    expectNoScriptsInstalled();
}

TEST_F(SignedContentTest, ATreeSignedByAnotherKeyOrUnsignedIsRefused) {
    struct Case {
        const char* keyFile;
        const char* what;
    };
    for (const Case& c :
         {Case{"other.key", content_signature::kDoesNotVerify}, Case{"", content_signature::kMissing}}) {
        SCOPED_TRACE(c.keyFile);
        freshEngine();
        log.clear();
        publish(c.keyFile);
        writeSignedInit();
        EXPECT_FALSE(start());
        EXPECT_EQ(failure(), "Failed: 2");
        EXPECT_EQ(lineAfter(kDescriptorError), url("lua_config.json") + ": " + c.what);
        expectNoScriptsInstalled();
    }
}

TEST_F(SignedContentTest, ARefusedCatalogueStopsTheResourceStep) {
    publish("content.key");
    std::string catalogue = served.read("1/res_config.json");
    served.write("1/res_config.json", catalogue.substr(0, catalogue.size() - 1) + " \n");
    writeSignedInit();
    EXPECT_FALSE(start());
    EXPECT_EQ(failure(), "Failed: 3");
    EXPECT_TRUE(log.contains(url("res_config.json") + ": " + content_signature::kDoesNotVerify));
    EXPECT_EQ(ExResource::Get()->directoryCount(), 0u);
}

TEST_F(SignedContentTest, ARefusedListsFailsThePreloadAndKeepsTheOldVersion) {
    struct Case {
        const char* name;
        bool removeSignature;
        const char* what;
    };
    for (const Case& c : {Case{"lists changed", false, content_signature::kDoesNotVerify},
                          Case{"signature missing", true, content_signature::kMissing}}) {
        SCOPED_TRACE(c.name);
        freshEngine();
        host::TestHooks::ResetResourceCatalogue();
        fs::remove_all(data.path() + ".res/ui");
        log.clear();
        publish("content.key");
        if (c.removeSignature) {
            fs::remove(served.path() + "1/res/ui/lists.sig");
        } else {
            // The same entries under a version the signature does not cover.
            std::string lists = served.read("1/res/ui/lists");
            served.write("1/res/ui/lists", "2" + lists.substr(lists.find('\n')));
            served.write("1/res/ui/version", "2\n");
        }
        writeSignedInit();
        int before = boots();
        launch();
        ASSERT_TRUE(testing_support::PumpUntil([&] { return boots() == before + 1; }, 20)) << failure();
        EXPECT_EQ(preloadDirectories(), "error");
        EXPECT_EQ(lineAfter("cannot load lists file:ui"), url("res/ui/lists") + ": " + c.what);
        // The device's own line keeps its priority; the refusal's reason is an error.
        EXPECT_EQ(priorityOf("cannot load lists file:ui"), host::kLogVerbose);
        EXPECT_EQ(priorityOf(url("res/ui/lists") + ": " + c.what), host::kLogError);
        EXPECT_FALSE(fs::exists(data.path() + ".res/ui/logo.png"));
        EXPECT_FALSE(fs::exists(data.path() + ".res/ui/version"));
        // A load asked for after the refusal fetches nothing and records no version.
        ExResource::Get()->tryLoadGame(0);
        drainRequests();
        EXPECT_FALSE(fs::exists(data.path() + ".res/ui/logo.png"));
    }
}

TEST_F(SignedContentTest, AKeyThatIsNotBase64OfThirtyTwoBytesStopsTheFirstStep) {
    const std::string tooShort = content_signature::ToBase64(std::string(31, 'k').data(), 31);
    const std::string tooLong = content_signature::ToBase64(std::string(33, 'k').data(), 33);
    const std::vector<std::string> keys = {
        R"("")", R"("not base64!")", "\"" + tooShort + "\"", "\"" + tooLong + "\"",
        // Unpadded: keygen always prints the padding.
        "\"" + publicKey.substr(0, publicKey.size() - 1) + "\"", "32", "null"};
    publish("content.key");
    for (const std::string& key : keys) {
        SCOPED_TRACE(key);
        freshEngine();
        log.clear();
        server.resetCounts();
        writeSignedInit(key.c_str());
        EXPECT_FALSE(start());
        EXPECT_EQ(failure(), "Failed: 1");
        EXPECT_TRUE(log.contains(kBadKey));
        EXPECT_EQ(server.totalRequests(), 0);
    }
    // The same configuration with a good key starts.
    freshEngine();
    writeSignedInit();
    EXPECT_TRUE(start()) << failure();
}

// Under a content key, only a kept package that matched a signed descriptor may start offline.
TEST_F(SignedContentTest, UnderAKeyOnlyASignedKeptPackageStartsOffline) {
    publish("content.key");
    writeOfflineInit(true);
    // This start, with the server up, checks the signature and keeps the package that the offline
    // start needs.
    ASSERT_TRUE(start()) << failure();
    server.stop();
    freshEngine();
    // Removes the lines of the online start, so the message below can only come from the offline
    // one.
    log.clear();
    EXPECT_TRUE(start()) << failure();
    // The published files stay on disk after the server has stopped, so the expected digest can
    // still be computed from them.
    const std::string zip = served.read("1/" + package());
    EXPECT_TRUE(log.contains("offline start with the kept script package " +
                             Kiv::MD5Util::Encode(zip.data(), zip.size())));
}

TEST_F(SignedContentTest, AKeptPackageNotCheckedAgainstASignatureDoesNotStartOffline) {
    // Kept while the app carried no key: its digest was checked, no signature.
    publish("content.key");
    // The tree is signed, but without a key in the configuration no signature is checked. The
    // package is kept on the strength of its digest alone.
    writeOfflineInit(false);
    ASSERT_TRUE(start()) << failure();
    server.stop();
    freshEngine();
    log.clear();
    // Only the key is added; the kept package is the same. Having matched a descriptor is not
    // enough once a key is set: that descriptor must have been verified by its signature.
    writeOfflineInit(true);
    EXPECT_FALSE(start());
    EXPECT_EQ(failure(), "Failed: 2");
    EXPECT_TRUE(log.contains(kDescriptorError));
    // The start must fail without even announcing an offline start, so every line is checked for
    // that prefix.
    for (const std::string& text : log.texts())
        EXPECT_NE(text.rfind("offline start", 0), 0u) << text;
}

// "min_shell" under a key: a release for a newer shell is not taken, the kept package starts and
// no directory of the release is built; at the shell's own level the release is taken.
TEST_F(SignedContentTest, AReleaseForANewerShellLeavesTheKeptContentInPlace) {
    const std::string needs = "lua_config.json needs shell level " + std::to_string(shell_api::kLevel + 1) +
                              ", this shell is level " + std::to_string(shell_api::kLevel) +
                              ": the release is not taken";
    const std::string catalogueNeeds = "res_config.json" + needs.substr(needs.find(' '));
    publish("content.key");
    writeSignedInit();
    ASSERT_TRUE(start()) << failure();
    project.write("scripts/ex/main.lua", "boots = (boots or 0) + 1\nluaprint('new release ' .. boots)\n");
    for (int minShell : {shell_api::kLevel + 1, shell_api::kLevel}) {
        SCOPED_TRACE(minShell);
        publish("content.key", minShell);
        freshEngine();
        host::TestHooks::ResetResourceCatalogue();
        log.clear();
        server.resetCounts();
        ASSERT_TRUE(start()) << failure();
        const bool taken = minShell <= shell_api::kLevel;
        auto ran = [this](const std::string& main) {
            return log.contains(main + std::to_string(boots()), "PXPXHH-lua");
        };
        EXPECT_EQ(ran("new release "), taken);
        EXPECT_EQ(ran("main from the server "), !taken);
        EXPECT_EQ(log.contains(needs), !taken);
        EXPECT_EQ(log.contains(catalogueNeeds), !taken);
        EXPECT_EQ(server.requestCount("/1/" + package()), taken ? 1 : 0);
        EXPECT_EQ(ExResource::Get()->directoryCount(), taken ? 1u : 0u);
    }
}

TEST_F(SignedContentTest, AFirstStartBelowTheReleasesShellFailsWithTheReason) {
    publish("content.key", shell_api::kLevel + 1);
    writeSignedInit();
    EXPECT_FALSE(start());
    EXPECT_EQ(failure(), "Failed: 2");
    EXPECT_TRUE(log.contains("lua_config.json needs shell level " + std::to_string(shell_api::kLevel + 1) +
                             ", this shell is level " + std::to_string(shell_api::kLevel) +
                             ": the release is not taken"));
    expectNoScriptsInstalled();
}

// The switch's other side: without a key "min_shell" is not read, as a shell from before it would.
TEST_F(SignedContentTest, WithoutAKeyMinShellIsNotRead) {
    publish("", shell_api::kLevel + 1);
    ASSERT_NE(served.read("1/lua_config.json").find("min_shell"), std::string::npos);
    writeSignedInit(nullptr);
    ASSERT_TRUE(start()) << failure();
    EXPECT_TRUE(log.contains("main from the server 1", "PXPXHH-lua"));
    EXPECT_EQ(preloadDirectories(), "ok");
    EXPECT_EQ(ExResource::Get()->directoryCount(), 1u);
}

}  // namespace
}  // namespace boot_test
