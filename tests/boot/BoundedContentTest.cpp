// Content bodies a device cannot be flooded with: a real loopback server sends endless or huge
// bodies for each file a start fetches, a signed package that unpacks to far more than it holds,
// and a server that trickles its bytes, and whole starts of the app against them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "BootFixture.h"
#include "exshell/KeyFile.h"
#include "exshell/Publisher.h"
#include "kiv/MD5Util.h"
#include "platform/core/Clock.h"
#include "platform/http/HttpClient.h"
#include "platform/scene/Label.h"
#include "support/Frames.h"
#include "support/HttpTestServer.h"
#include "support/PublishedTree.h"
#include "support/ZipBuilder.h"
#include "support/hooks/TestHooks.h"
#include "update/ContentFormat.h"
#include "update/ExResource.h"
#include "update/ExResourceDir.h"
#include "update/ExUtil.h"
#include "update/Signature.h"

namespace fs = std::filesystem;

namespace boot_test {
namespace {

using testing_support::HttpFault;
using testing_support::PackageIn;

constexpr unsigned long long kHuge = 4ull << 30;

std::string PastLimit(unsigned long long bytes) {
    return "body past the limit of " + std::to_string(bytes) + " bytes, refused";
}

class BoundedContentTest : public ContentBootTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ContentBootTest::SetUp());
        writeLoadingFlash();
        ASSERT_NO_FATAL_FAILURE(makeKeyPair("content.key", &publicKey));
        project.write("scripts/ex/main.lua",
                      "boots = (boots or 0) + 1\nluaprint('main from the server ' .. boots)\n");
        project.write("res/ui/logo.png", MakePng(4, 4));
        writeProject(0);
    }
    void TearDown() override {
        server.clearFaults();
        drainRequests();
        host::TestHooks::SetFileCeiling(0);
        ContentBootTest::TearDown();
    }

    // content.json with one directory "ui"; `parallel` 0 leaves the catalogue's member out.
    void writeProject(int parallel) {
        const std::string member = parallel > 0 ? R"(, "parallel": )" + std::to_string(parallel) : "";
        project.write("content.json", R"({
            "version": "1",
            "scripts": {"folder": "scripts"},
            "resources": {"directories": [{"name": "ui", "folder": "res/ui"}], "games": [["ui"]])" +
                                          member + R"(}
        })");
    }
    // Publishes the project, signed with content.key unless `signed_` is false.
    void publish(bool signed_ = true) {
        exshell::PublishOptions options = publishing();
        options.signKey = signed_ ? keys.path() + "content.key" : "";
        options.allowUnsigned = !signed_;
        options.newKey = signed_;
        publishWith(options);
    }
    // init/init.json with both updates on; `extra` is added to the object as it is.
    void writeInitWith(bool withKey, const std::string& extra = "") {
        writeInit(R"({"url": ")" + server.url() +
                  R"(", "version": "1", "lua_hot": true, "res_hot": true, "img_enc": false,
                      "lua_config": "lua_config.json", "res_config": "res_config.json")" +
                  (withKey ? R"(, "content_pubkey": ")" + publicKey + "\"" : std::string()) + extra + "}");
    }

    // Runs a start to its end: true when the main script ran, false when the page shows an error.
    bool start() { return launchToEnd(); }
    // A fresh process's start against the tree as served now.
    void fresh() {
        freshEngine();
        host::TestHooks::ResetResourceCatalogue();
        log.clear();
        server.resetCounts();
    }

    std::string url(const std::string& file) const { return server.url("/1/" + file); }
    std::string package() const { return PackageIn(served.read("1/lua_config.json")); }
    std::string failed(const std::string& file, const std::string& reason) const {
        return "request " + url(file) + " failed: " + reason;
    }
    // Files under `folder` of the data folder whose name holds `part` (the partial files and the
    // bodies of downloads beside them).
    std::vector<std::string> filesNamed(const std::string& folder, const std::string& part) const {
        std::vector<std::string> found;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(data.path() + folder, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->path().filename().string().find(part) != std::string::npos)
                found.push_back(it->path().string());
        }
        return found;
    }
    void expectNoScriptsInstalled() const {
        EXPECT_FALSE(fs::exists(data.path() + ".lua.zip"));
        EXPECT_TRUE(fs::is_empty(data.path() + ".lua/"));
    }
    // Nothing of a refused body is kept to resume from.
    void expectNoPartials() const {
        EXPECT_EQ(filesNamed("", content_format::kPartialSuffix), std::vector<std::string>{});
    }
    void removeScripts() const {
        fs::remove_all(data.path() + ".lua.zip");
        fs::remove_all(data.path() + ".lua");
    }

    std::string publicKey;
};

// Every metadata file a start fetches, sent without end or announced at 4 GiB: each stops at the
// metadata limit and fails its step as a body that brought nothing, with a line naming it, with a
// content key or without.
TEST_F(BoundedContentTest, AnEndlessMetadataBodyFailsItsStepAtTheLimit) {
    struct Case {
        const char* file;
        const char* failure;  // of the start; "" when the start goes on and the preload fails
        unsigned long long announced;
        bool withKey = true;
    };
    const Case cases[] = {
        {"lua_config.json", "Failed: 2", 0},
        {"lua_config.json", "Failed: 2", kHuge},
        {"lua_config.json.sig", "Failed: 2", 0},
        {"res_config.json", "Failed: 3", 0},
        {"res_config.json.sig", "Failed: 3", 0},
        {"res/ui/lists", "", 0},
        {"res/ui/lists.sig", "", kHuge},
        {"res/ui/lists.json", "", 0},
        // An app without a key is held to the same limits (a signed device takes the version from
        // the catalogue and never asks for the version file).
        {"res/ui/version", "", 0, false},
        {"lua_config.json", "Failed: 2", 0, false},
        {"res_config.json", "Failed: 3", kHuge, false},
        {"res/ui/lists", "", 0, false},
    };
    publish();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.announced ? " announced" : " endless") +
                     (c.withKey ? "" : " no key"));
        writeInitWith(c.withKey);
        fresh();
        removeScripts();
        fs::remove_all(data.path() + ".res/ui");
        server.clearFaults();
        server.setFault("/1/" + std::string(c.file), HttpFault::Endless(c.announced));
        if (*c.failure) {
            EXPECT_FALSE(start());
            EXPECT_EQ(failure(), c.failure);
        } else {
            ASSERT_TRUE(start()) << failure();
            EXPECT_EQ(preloadDirectories(), "error");
        }
        EXPECT_TRUE(log.contains(failed(c.file, PastLimit(ExUtil::kMetadataLimit))));
        expectNoPartials();
        if (std::string(c.failure) == "Failed: 2") {
            expectNoScriptsInstalled();
            EXPECT_EQ(server.requestCount("/1/" + package()), 0);
        }
        EXPECT_FALSE(fs::exists(data.path() + ".res/ui/logo.png"));
        EXPECT_FALSE(fs::exists(data.path() + ".res/ui/version"));
    }
}

// The package stops at the size its signed descriptor declares; without a key (no size is read)
// at the ceiling, and an announced length past it is refused before a byte is written.
TEST_F(BoundedContentTest, AnEndlessPackageStopsAtItsSignedSizeElseAtTheCeiling) {
    for (const bool withKey : {true, false}) {
        SCOPED_TRACE(withKey ? "signed" : "unsigned");
        publish(withKey);
        writeInitWith(withKey);
        content_format::Descriptor d;
        const std::string text = served.read("1/lua_config.json");
        ASSERT_TRUE(content_format::ReadDescriptor(text.data(), text.size(), &d, nullptr, nullptr));
        // Sizes are written only for devices that verify them.
        EXPECT_EQ(d.size, withKey ? served.read("1/" + package()).size() : 0u);
        host::TestHooks::SetFileCeiling(256 * 1024);
        for (const unsigned long long announced : {0ull, kHuge}) {
            SCOPED_TRACE(announced);
            fresh();
            if (announced)
                host::TestHooks::SetFileCeiling(0);
            server.setFault("/1/" + package(), HttpFault::Endless(announced));
            EXPECT_FALSE(start());
            EXPECT_EQ(failure(), "Failed: 2");
            const std::string reason =
                withKey ? "body longer than its declared " + std::to_string(d.size) + " bytes, refused"
                        : PastLimit(announced ? ExUtil::kFileCeiling : 256 * 1024);
            EXPECT_TRUE(log.contains(failed(package(), reason))) << reason;
            expectNoScriptsInstalled();
            expectNoPartials();
            server.clearFaults();
        }
        // The same tree served whole is taken.
        fresh();
        ASSERT_TRUE(start()) << failure();
        removeScripts();
    }
}

// A resource file sent without end stops at its signed size, or without a key at the ceiling, on
// both download paths: the directory fails, nothing of it is in place, and no body is left on disk.
TEST_F(BoundedContentTest, AnEndlessResourceFileFailsTheDirectoryAtTheCeiling) {
    for (const auto& [parallel, withKey] : {std::pair{0, true}, std::pair{4, true}, std::pair{4, false}}) {
        for (const unsigned long long announced : {0ull, kHuge}) {
            SCOPED_TRACE(std::to_string(parallel) + (announced ? " announced" : " endless") +
                         (withKey ? "" : " no key"));
            writeProject(parallel);
            publish();
            writeInitWith(withKey);
            fresh();
            fs::remove_all(data.path() + ".res/ui");
            host::TestHooks::SetFileCeiling(announced ? 0 : 256 * 1024);
            server.setFault("/1/res/ui/logo.png", HttpFault::Endless(announced));
            ASSERT_TRUE(start()) << failure();
            ASSERT_EQ(preloadDirectories(), "ok");
            ExResource::Get()->tryLoadGame(0);
            // Under a key the signed files table gives the file's size, which the body may not pass.
            const std::string line =
                failed("res/ui/logo.png",
                       withKey ? "body longer than its declared " +
                                     std::to_string(fs::file_size(served.path() + "/1/res/ui/logo.png")) +
                                     " bytes, refused"
                               : PastLimit(announced ? ExUtil::kFileCeiling : 256 * 1024));
            EXPECT_TRUE(testing_support::PumpUntil([&] { return log.contains(line); }, 20)) << line;
            EXPECT_TRUE(testing_support::PumpUntil(
                [] { return ExResource::Get()->directory(0)->getState() == ExResourceDir::kFailed; }, 10));
            EXPECT_LT(ExResource::Get()->getGamePercent(0), 100);
            EXPECT_FALSE(fs::exists(data.path() + ".res/ui/logo.png"));
            EXPECT_FALSE(fs::exists(data.path() + ".res/ui/version"));
            EXPECT_EQ(filesNamed(".res/", content_format::kPartialSuffix), std::vector<std::string>{});
            server.clearFaults();
            drainRequests();
        }
    }
}

// A validly signed package with a 64 MiB entry in 64 KiB, a signed descriptor that understates
// what a good package unpacks to, and the same bomb for an app without a key (where the ceilings
// rule): each is refused before anything installed is touched, and the content installed before
// it still starts, also offline.
TEST_F(BoundedContentTest, AZipBombIsRefusedAndTheOldContentStillStarts) {
    auto writeAppInit = [this](bool withKey) {
        writeInit(
            R"({"url": ")" + server.url() +
            R"(", "version": "1", "lua_hot": true, "lua_offline": true, "lua_config": "lua_config.json")" +
            (withKey ? R"(, "content_pubkey": ")" + publicKey + "\"" : std::string()) + "}");
    };
    writeAppInit(true);
    publish();
    ASSERT_TRUE(start()) << failure();
    const std::string good = data.read(".lua.zip");
    const std::string goodName = package();

    testing_support::ZipBuilder zip;
    zip.folder("ex/")
        .add("ex/main.lua", "luaprint('the bomb ran')\n")
        .add("ex/pad.bin", std::string(64u << 20, '\0'));
    const std::string bomb = zip.build();
    ASSERT_LT(bomb.size(), 1u << 20);
    served.write("1/bomb.zip", bomb);
    std::string secret, pub, error;
    ASSERT_TRUE(exshell::ReadSecretKey(keys.path() + "content.key", &secret, &pub, &error)) << error;

    struct Case {
        const char* what;
        bool withKey;
        std::string name;   // the package the descriptor names
        std::string bytes;  // its bytes
        unsigned long long unpacked;
        std::string line;
    } cases[] = {
        {"signed bomb with honest sizes", true, "bomb.zip", bomb, 64u << 20,
         url("bomb.zip") + ": entry ex/pad.bin declares a compression ratio past 1:200"},
        {"signed understated total", true, goodName, good, 10,
         url(goodName) + ": entry ex/main.lua takes the unpacked size past 10 bytes"},
        {"bomb without a key", false, "bomb.zip", bomb, 0,
         url("bomb.zip") + ": entry ex/pad.bin declares a compression ratio past 1:200"},
    };
    // Each hand-made descriptor comes after the published one, as a new release would.
    long long serial = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeAppInit(c.withKey);
        const std::string md5 = Kiv::MD5Util::Encode(c.bytes.data(), c.bytes.size());
        // Without a kept package the descriptor's package is downloaded and checked, also the good
        // one; the kept package comes back after each case for the offline start.
        fs::remove(data.path() + ".lua.zip");
        const std::string descriptor =
            c.withKey ? content_format::WriteDescriptor(
                            c.name, md5, content_signature::Sha256Hex(c.bytes.data(), c.bytes.size()), 0,
                            c.bytes.size(), c.unpacked, {++serial, ""})
                      : content_format::WriteDescriptor(c.name, md5);
        served.write("1/lua_config.json", descriptor);
        served.write("1/lua_config.json.sig",
                     content_signature::SignatureFile(secret, descriptor.data(), descriptor.size()));
        fresh();
        EXPECT_FALSE(start());
        EXPECT_EQ(failure(), "Failed: 2");
        EXPECT_TRUE(log.contains(c.line)) << c.line;
        EXPECT_FALSE(fs::exists(data.path() + ".lua.zip"));
        EXPECT_FALSE(fs::exists(data.path() + ".lua/ex/pad.bin"));
        EXPECT_NE(data.read(".lua/ex/main.lua").find("main from the server"), std::string::npos);
        data.write(".lua.zip", good);
    }

    // The old content starts without the server.
    server.stop();
    writeAppInit(true);
    fresh();
    EXPECT_TRUE(start()) << failure();
    EXPECT_TRUE(log.contains("main from the server " + std::to_string(boots()), "PXPXHH-lua"));
    EXPECT_FALSE(log.contains("the bomb ran", "PXPXHH-lua"));
}

// "update_deadline" ends a script step whose server trickles its bytes under the read time-out;
// without it the step waits on. A server at its normal pace starts within the deadline.
TEST_F(BoundedContentTest, AnUpdateDeadlineEndsAStepTheServerTricklesOnlyWhenSet) {
    publish();
    for (const bool deadline : {true, false}) {
        SCOPED_TRACE(deadline ? "deadline" : "none");
        writeInitWith(true, deadline ? R"(, "update_deadline": 30)" : "");
        fresh();
        removeScripts();
        // One byte every half second: far slower than the frames, never silent for the time-out.
        server.setFault("/1/" + package(), HttpFault::SlowBody(1, 0.5));
        const int before = boots();
        launch();
        const double began = host::Clock::Get().now();
        const auto realBegan = std::chrono::steady_clock::now();
        // Frames of half a second: engine time runs far past the deadline while the body trickles.
        // Without a deadline the step is given two seconds of real time too, so the transfer is
        // seen at work well past the point where the deadline would have ended it.
        testing_support::PumpUntil(
            [&] {
                if (label() && label()->text().rfind("Failed", 0) == 0)
                    return true;
                return !deadline && host::Clock::Get().now() - began > 120 &&
                       std::chrono::steady_clock::now() - realBegan > std::chrono::seconds(2);
            },
            20, 0.5f);
        const std::string line = failed(package(), "update_deadline passed");
        if (deadline) {
            EXPECT_EQ(failure(), "Failed: 2");
            EXPECT_TRUE(log.contains(line));
            expectNoScriptsInstalled();
        } else {
            EXPECT_NE(failure().rfind("Failed", 0), 0u) << failure();
            EXPECT_EQ(boots(), before);
            EXPECT_FALSE(log.contains(line));
        }
        server.clearFaults();
        server.restart();
        drainRequests();
        fresh();
        EXPECT_TRUE(start()) << failure();
    }
}

// The same for a directory's download, on both download paths: the deadline runs from the load.
TEST_F(BoundedContentTest, AnUpdateDeadlineEndsADirectoryDownloadOnlyWhenSet) {
    for (const int parallel : {0, 4}) {
        for (const bool deadline : {true, false}) {
            SCOPED_TRACE(std::to_string(parallel) + (deadline ? " deadline" : " none"));
            writeProject(parallel);
            publish();
            writeInitWith(true, deadline ? R"(, "update_deadline": 30)" : "");
            fresh();
            fs::remove_all(data.path() + ".res/ui");
            ASSERT_TRUE(start()) << failure();
            ASSERT_EQ(preloadDirectories(), "ok");
            server.setFault("/1/res/ui/logo.png", HttpFault::SlowBody(1, 0.5));
            ExResource::Get()->tryLoadGame(0);
            const double began = host::Clock::Get().now();
            const auto realBegan = std::chrono::steady_clock::now();
            auto failedDirectory = [] {
                return ExResource::Get()->directory(0)->getState() == ExResourceDir::kFailed;
            };
            testing_support::PumpUntil(
                [&] {
                    if (failedDirectory())
                        return true;
                    return !deadline && host::Clock::Get().now() - began > 120 &&
                           std::chrono::steady_clock::now() - realBegan > std::chrono::seconds(2);
                },
                20, 0.5f);
            EXPECT_EQ(failedDirectory(), deadline);
            EXPECT_EQ(log.contains(failed("res/ui/logo.png", "update_deadline passed")), deadline);
            EXPECT_FALSE(fs::exists(data.path() + ".res/ui/logo.png"));
            server.clearFaults();
            server.restart();
            drainRequests();
        }
    }
}

}  // namespace
}  // namespace boot_test
