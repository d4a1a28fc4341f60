// Fresh and bound signed content end to end: a tree published and signed by the host program's
// publisher, served by a real loopback server, and whole starts of the app against it while the
// tree is changed the way a server or a cache in front of it could change it.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "BootFixture.h"
#include "exshell/KeyFile.h"
#include "exshell/Publisher.h"
#include "kiv/MD5Util.h"
#include "platform/http/HttpClient.h"
#include "platform/scene/Label.h"
#include "support/Frames.h"
#include "support/PublishedTree.h"
#include "support/hooks/TestHooks.h"
#include "update/ContentFormat.h"
#include "update/ExResource.h"
#include "update/ExResourceDir.h"
#include "update/Signature.h"

namespace fs = std::filesystem;

namespace boot_test {
namespace {

const std::string kRecord = ".content-serials.json";

class FreshContentTest : public ContentBootTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ContentBootTest::SetUp());
        writeLoadingFlash();
        ASSERT_NO_FATAL_FAILURE(makeKeyPair("content.key", &publicKey));
        ASSERT_NO_FATAL_FAILURE(makeKeyPair("other.key", &otherPublicKey));
        writeScripts("release 1");
        project.write("res/ui/logo.png", MakePng(4, 4));
        project.write("res/hud/bar.png", MakePng(2, 8));
        project.write("content.json", R"({
            "version": "1",
            "scripts": {"folder": "scripts"},
            "resources": {"directories": [{"name": "ui", "folder": "res/ui"}, {"name": "hud", "folder": "res/hud"}],
                          "games": [["ui", "hud"]]}
        })");
    }
    void writeScripts(const std::string& release) {
        project.write("scripts/ex/main.lua",
                      "boots = (boots or 0) + 1\nluaprint('main of " + release + " ' .. boots)\n");
    }
    struct Publishing {
        std::string keyFile = "content.key";  // "" publishes unsigned
        long long expiresIn = 0;
        long long now = 0;
    };
    void publish(const Publishing& p) {
        exshell::PublishOptions options = publishing();
        options.signKey = p.keyFile.empty() ? "" : keys.path() + p.keyFile;
        options.allowUnsigned = p.keyFile.empty();
        options.newKey = !p.keyFile.empty();
        options.expiresIn = p.expiresIn;
        options.now = p.now;
        publishWith(options);
    }
    void publish() { publish(Publishing()); }

    // init/init.json with "lua_offline" on, each update on or off, and the given
    // "content_pubkey" value (JSON; "" for none).
    void writeKeyedInit(const std::string& keyJson, bool resHot = true, bool luaHot = true) {
        writeInit(
            R"({"url": ")" + server.url() + R"(", "version": "1", "lua_hot": )" +
            (luaHot ? "true" : "false") + R"(, "res_hot": )" + (resHot ? "true" : "false") +
            R"(, "lua_offline": true, "lua_config": "lua_config.json", "res_config": "res_config.json")" +
            (keyJson.empty() ? "" : R"(, "content_pubkey": )" + keyJson) + "}");
    }
    std::string key() const { return "\"" + publicKey + "\""; }

    // A whole start: true when the main script ran, false when the page shows an error.
    bool start() {
        freshEngine();
        host::TestHooks::ResetResourceCatalogue();
        log.clear();
        server.resetCounts();
        return launchToEnd();
    }
    bool ran(const std::string& release) const {
        return log.contains("main of " + release + " " + std::to_string(boots()), "PXPXHH-lua");
    }
    // Preloads every directory and loads the game: "ok" once complete, "error" when a step failed.
    std::string loadAll() {
        std::string result = preloadDirectories();
        if (result != "ok")
            return result;
        ExResource::Get()->tryLoadGame(0);
        int percent = 0;
        EXPECT_TRUE(testing_support::PumpUntil(
            [&] { return (percent = ExResource::Get()->getGamePercent(0)) == 100 || percent == -1; }, 20));
        return percent == 100 ? "ok" : "error";
    }
    std::string url(const std::string& file) const { return server.url("/1/" + file); }
    std::string keptDigest() const {
        const std::string zip = data.read(".lua.zip");
        return Kiv::MD5Util::Encode(zip.data(), zip.size());
    }
    std::string installed(const std::string& file) const {
        return fs::exists(data.path() + ".res/" + file) ? data.read(".res/" + file) : "";
    }

    // The served tree as it is now, and putting such a copy back.
    void snapshot(testing_support::TempDir& into) const {
        std::error_code ec;
        fs::copy(served.path() + "1", into.path() + "1", fs::copy_options::recursive, ec);
        ASSERT_FALSE(ec) << ec.message();
    }
    void serve(const testing_support::TempDir& copy) const {
        fs::remove_all(served.path() + "1");
        std::error_code ec;
        fs::copy(copy.path() + "1", served.path() + "1", fs::copy_options::recursive, ec);
        ASSERT_FALSE(ec) << ec.message();
    }
    // Signs a served file again with the content key, as a publisher holding it would.
    void resign(const std::string& file) const {
        std::string secret, pub, error;
        ASSERT_TRUE(exshell::ReadSecretKey(keys.path() + "content.key", &secret, &pub, &error)) << error;
        const std::string bytes = served.read("1/" + file);
        served.write("1/" + file + ".sig",
                     content_signature::SignatureFile(secret, bytes.data(), bytes.size()));
    }

    std::string publicKey, otherPublicKey;
};

// An older, validly signed release served after a newer one was taken: under a key the descriptor
// and the catalogue are refused as a rollback and the newer scripts start offline; without a key
// the device goes back, as it always has.
TEST_F(FreshContentTest, AnOlderSignedReleaseIsRefusedAsARollbackOnlyUnderAKey) {
    for (bool keyed : {true, false}) {
        SCOPED_TRACE(keyed);
        fs::remove_all(served.path() + "1");
        fs::remove(data.path() + kRecord);
        writeScripts("release 1");
        publish(Publishing{keyed ? "content.key" : ""});
        testing_support::TempDir old;
        snapshot(old);
        writeKeyedInit(keyed ? key() : "");
        ASSERT_TRUE(start()) << failure();
        writeScripts("release 2");
        project.write("res/ui/logo.png", MakePng(6, 6));
        publish(Publishing{keyed ? "content.key" : ""});
        ASSERT_TRUE(start()) << failure();
        ASSERT_TRUE(ran("release 2"));
        ASSERT_EQ(loadAll(), "ok");
        const std::string newLogo = installed("ui/logo.png");

        serve(old);
        const bool started = start();
        EXPECT_EQ(fs::exists(data.path() + kRecord), keyed);
        if (!keyed) {
            EXPECT_TRUE(started) << failure();
            EXPECT_TRUE(ran("release 1"));
            continue;
        }
        EXPECT_TRUE(
            log.contains(url("lua_config.json") + ": rollback: serial 1 is below serial 2 accepted before"));
        EXPECT_TRUE(log.contains("offline start with the kept script package " + keptDigest()));
        // The catalogue is refused the same way; no directory of the old release is built, and the
        // kept directories stand in for it offline.
        EXPECT_TRUE(started) << failure();
        EXPECT_TRUE(log.contains("offline start with the kept resource directories under " + data.path() +
                                 ".res/: " + url("res_config.json") +
                                 ": rollback: serial 1 is below serial 2 accepted before"));
        EXPECT_TRUE(
            log.contains(url("res_config.json") + ": rollback: serial 1 is below serial 2 accepted before"));
        EXPECT_EQ(ExResource::Get()->directoryCount(), 0u);
        EXPECT_EQ(installed("ui/logo.png"), newLogo);
    }
}

// The same serial with other bytes, signed by the right key (a second build published under the
// same serial, or a forged copy): refused for the descriptor and the catalogue alike.
TEST_F(FreshContentTest, TheSameSerialWithOtherBytesIsRefused) {
    // The app's own scripts, for the start that takes only resources.
    writeMain("boots = (boots or 0) + 1\n");
    struct Case {
        const char* file;
        bool scripts;  // which update is on
    };
    for (const Case& c : {Case{"lua_config.json", true}, Case{"res_config.json", false}}) {
        SCOPED_TRACE(c.file);
        fs::remove(data.path() + kRecord);
        publish();
        writeKeyedInit(key(), !c.scripts, c.scripts);
        ASSERT_TRUE(start()) << failure();
        const std::string good = served.read(std::string("1/") + c.file);
        // One more space: the same members, the same serial, other bytes.
        served.write(std::string("1/") + c.file, "{ " + good.substr(1));
        resign(c.file);
        start();
        const content_format::Freshness fresh = content_format::ReadFreshness(good.data(), good.size());
        EXPECT_TRUE(log.contains(url(c.file) + ": serial " + std::to_string(fresh.serial) +
                                 " was accepted before with other bytes"));
        served.write(std::string("1/") + c.file, good);
        resign(c.file);
        EXPECT_TRUE(start()) << failure() << " the accepted bytes are taken again";
    }
}

// A tree published ten days ago with a day's expiry: refused with the time; published again with a
// fresh expiry it is taken.
TEST_F(FreshContentTest, AnExpiredTreeIsRefusedAndARenewedOneTaken) {
    const long long tenDaysAgo = static_cast<long long>(std::time(nullptr)) - 10 * 86400;
    publish(Publishing{"content.key", 86400, tenDaysAgo});
    writeMain("boots = (boots or 0) + 1\n");
    const std::string at = content_format::FormatTime(tenDaysAgo + 86400);
    // Each file in a start of its own: a refused descriptor ends the start before the catalogue.
    for (const char* file : {"lua_config.json", "res_config.json"}) {
        SCOPED_TRACE(file);
        const bool scripts = std::string(file) == "lua_config.json";
        writeKeyedInit(key(), !scripts, scripts);
        EXPECT_FALSE(start());
        bool found = false;
        for (const std::string& line : log.texts())
            found =
                found || line.rfind(url(file) + ": expired at " + at + " (the device's clock reads ", 0) == 0;
        EXPECT_TRUE(found);
        EXPECT_FALSE(fs::exists(data.path() + ".lua.zip"));
        EXPECT_EQ(ExResource::Get()->directoryCount(), 0u);
    }
    writeKeyedInit(key());

    publish(Publishing{"content.key", 30 * 86400});
    EXPECT_NE(served.read("1/lua_config.json").find("\"expires\":"), std::string::npos);
    ASSERT_TRUE(start()) << failure();
    EXPECT_TRUE(ran("release 1"));
    EXPECT_EQ(loadAll(), "ok");
}

// The served "version" file set back to the installed version: under a key the signed catalogue's
// version is compared and the directory still moves on; without one the served file holds it back.
TEST_F(FreshContentTest, AVersionFileSetBackHoldsADirectoryBackOnlyWithoutAKey) {
    for (bool keyed : {true, false}) {
        SCOPED_TRACE(keyed);
        fs::remove_all(served.path() + "1");
        fs::remove_all(data.path() + ".res/ui");
        fs::remove(data.path() + kRecord);
        project.write("res/ui/logo.png", MakePng(4, 4));
        publish(Publishing{keyed ? "content.key" : ""});
        writeKeyedInit(keyed ? key() : "");
        ASSERT_TRUE(start()) << failure();
        ASSERT_EQ(loadAll(), "ok");
        const std::string oldVersion = served.read("1/res/ui/version");
        project.write("res/ui/logo.png", MakePng(6, 6));
        publish(Publishing{keyed ? "content.key" : ""});
        served.write("1/res/ui/version", oldVersion);
        ASSERT_TRUE(start()) << failure();
        ASSERT_EQ(loadAll(), "ok");
        EXPECT_EQ(installed("ui/logo.png") == MakePng(6, 6), keyed);
        EXPECT_EQ(server.requestCount("/1/res/ui/version"), keyed ? 0 : 1);
        EXPECT_EQ(server.requestCount("/1/res/ui/lists.json"), keyed ? 1 : 0);
        EXPECT_EQ(fs::exists(data.path() + kRecord), keyed);
    }
}

// A directory's signed files from elsewhere, each validly signed: those of another release, those
// of directory "hud" served at "ui"'s address, or only the files table swapped. Refused with the
// file named; nothing of them installed.
TEST_F(FreshContentTest, SignedFilesOfAnotherReleaseOrDirectoryAreRefused) {
    publish();
    testing_support::TempDir old;
    snapshot(old);
    project.write("res/ui/logo.png", MakePng(6, 6));
    project.write("res/hud/bar.png", MakePng(8, 2));
    publish();
    const std::string bindingFault =
        ": sha256 differs from the signed catalogue's: not this directory of this release";
    struct Case {
        const char* name;
        const char* from;  // the tree the files come from: "old" or "served"
        const char* dir;
        std::vector<std::string> files;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"another release",
         "old",
         "ui",
         {"lists", "lists.sig", "lists.json", "lists.json.sig", "version"},
         url("res/ui/lists") + bindingFault},
        {"another directory",
         "served",
         "hud",
         {"lists", "lists.sig", "lists.json", "lists.json.sig", "version"},
         url("res/ui/lists") + bindingFault},
        {"the files table of another release",
         "old",
         "ui",
         {"lists.json", "lists.json.sig"},
         url("res/ui/lists.json") + bindingFault},
    };
    testing_support::TempDir fresh;
    snapshot(fresh);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serve(fresh);
        fs::remove_all(data.path() + ".res");
        fs::remove(data.path() + kRecord);
        const std::string& root = std::string(c.from) == "old" ? old.path() : fresh.path();
        const fs::path from = fs::path(root) / "1" / "res" / c.dir;
        for (const std::string& f : c.files)
            fs::copy_file(from / f, fs::path(served.path()) / "1" / "res" / "ui" / f,
                          fs::copy_options::overwrite_existing);
        writeKeyedInit(key());
        ASSERT_TRUE(start()) << failure();
        EXPECT_EQ(loadAll(), "error");
        EXPECT_TRUE(log.contains(c.line));
        EXPECT_EQ(installed("ui/logo.png"), "");
        EXPECT_FALSE(fs::exists(data.path() + ".res/ui/version"));
    }
}

// A files table that names another size or digest than the body served (here a publisher's table
// changed and the tree re-stamped and signed by StampTree): the download is refused, naming it, on
// both download paths (in parallel mode the check runs on the writer thread).
TEST_F(FreshContentTest, ABodyThatDiffersFromTheSignedFilesTableIsNotInstalled) {
    for (const char* member : {"", R"(, "parallel": 4)"}) {
        SCOPED_TRACE(member);
        project.write("content.json", std::string(R"({
            "version": "1",
            "scripts": {"folder": "scripts"},
            "resources": {"directories": [{"name": "ui", "folder": "res/ui"}, {"name": "hud", "folder": "res/hud"}],
                          "games": [["ui", "hud"]])") +
                                          member + R"(}
        })");
        fs::remove_all(data.path() + ".res");
        publish();
        std::string table = served.read("1/res/ui/lists.json");
        const std::string sha = content_signature::Sha256Hex(MakePng(4, 4).data(), MakePng(4, 4).size());
        ASSERT_NE(table.find(sha), std::string::npos) << table;
        table.replace(table.find(sha), sha.size(), std::string(64, '0'));
        served.write("1/res/ui/lists.json", table);
        std::string secret, pub, error;
        ASSERT_TRUE(exshell::ReadSecretKey(keys.path() + "content.key", &secret, &pub, &error)) << error;
        ASSERT_TRUE(exshell::StampTree(served.path() + "1", "lua_config.json", "res_config.json", secret, 0,
                                       0, 0, &error))
            << error;
        writeKeyedInit(key());
        ASSERT_TRUE(start()) << failure();
        EXPECT_EQ(loadAll(), "error");
        EXPECT_EQ(ExResource::Get()->directory(0)->parallel(), *member ? 4 : 1);
        EXPECT_TRUE(log.contains(url("res/ui/logo.png") + ": sha256 differs from the signed lists.json"));
        EXPECT_EQ(installed("ui/logo.png"), "");
        // The other directory, loaded beside it, completes.
        ASSERT_EQ(ExResource::Get()->directory(1)->name(), "hud");
        EXPECT_TRUE(testing_support::PumpUntil(
            [] { return ExResource::Get()->directory(1)->getState() == ExResourceDir::kLoaded; }, 20));
        EXPECT_EQ(installed("hud/bar.png"), MakePng(2, 8));
    }
}

// An old descriptor with a new catalogue, to a device that never saw either: the descriptor binds
// the catalogue of its own release, so the catalogue is refused and no directory is built.
TEST_F(FreshContentTest, AnOldDescriptorWithANewCatalogueIsRefused) {
    publish();
    const std::string oldDescriptor = served.read("1/lua_config.json");
    const std::string oldSignature = served.read("1/lua_config.json.sig");
    project.write("res/ui/logo.png", MakePng(6, 6));
    publish();
    served.write("1/lua_config.json", oldDescriptor);
    served.write("1/lua_config.json.sig", oldSignature);
    writeKeyedInit(key());
    EXPECT_FALSE(start());
    EXPECT_EQ(failure(), "Failed: 3");
    EXPECT_TRUE(
        log.contains(url("res_config.json") +
                     ": sha256 differs from the descriptor's \"catalogue_sha256\": not the catalogue of "
                     "its release"));
    EXPECT_EQ(ExResource::Get()->directoryCount(), 0u);
}

// A signed catalogue with "dirs" that leaves a listed directory out: that directory fails, naming
// it, while the bound one before it passes.
TEST_F(FreshContentTest, ADirectoryTheSignedCatalogueDoesNotBindFails) {
    publish();
    std::string catalogue = served.read("1/res_config.json");
    // "hud" is bound after "ui": its member goes with the comma before it.
    const size_t at = catalogue.find(",\"hud\":{");
    ASSERT_NE(at, std::string::npos) << catalogue;
    catalogue.erase(at, catalogue.find('}', at) + 1 - at);
    served.write("1/res_config.json", catalogue);
    std::string secret, pub, error;
    ASSERT_TRUE(exshell::ReadSecretKey(keys.path() + "content.key", &secret, &pub, &error)) << error;
    ASSERT_TRUE(exshell::StampTree(served.path() + "1", "lua_config.json", "res_config.json", secret, 0, 0, 0,
                                   &error))
        << error;
    writeKeyedInit(key());
    ASSERT_TRUE(start()) << failure();
    EXPECT_EQ(loadAll(), "error");
    EXPECT_TRUE(log.contains(url("res/hud/") + ": the signed catalogue binds no version for it"));
    EXPECT_EQ(installed("hud/bar.png"), "");
    EXPECT_EQ(ExResource::Get()->preloadPosition(), 1) << "the bound directory before it passed its check";
}

// "content_pubkey" as an array: any listed key verifies, so a tree re-signed with a new key is taken
// by apps that list both; an array without the signing key refuses it; a bad member stops the start.
TEST_F(FreshContentTest, AKeyArrayLetsATeamRotateItsKey) {
    publish();
    testing_support::TempDir old;
    snapshot(old);
    const std::string both = "[\"" + otherPublicKey + "\", \"" + publicKey + "\"]";
    writeKeyedInit(both);
    ASSERT_TRUE(start()) << failure();
    writeScripts("release 2");
    publish(Publishing{"other.key"});
    ASSERT_TRUE(start()) << failure();
    EXPECT_TRUE(ran("release 2"));
    EXPECT_EQ(loadAll(), "ok");

    // The old release, signed with the old key that is still listed, does not come back.
    serve(old);
    start();
    EXPECT_TRUE(
        log.contains(url("lua_config.json") + ": rollback: serial 1 is below serial 2 accepted before"));
    publish(Publishing{"other.key"});

    writeKeyedInit("[\"" + publicKey + "\"]");
    start();
    EXPECT_TRUE(log.contains(url("lua_config.json") + ": " + content_signature::kDoesNotVerify));

    writeKeyedInit("[\"" + publicKey + "\", \"not a key\"]");
    EXPECT_FALSE(start());
    EXPECT_TRUE(log.contains("init.json: content_pubkey[1] is not base64 of a 32-byte public key"));
    EXPECT_EQ(server.totalRequests(), 0);
}

}  // namespace
}  // namespace boot_test
