// The script update by the file ("lua_files") against a real content server on loopback: a tree
// published as a store of files and a manifest beside the package, the device fetching only what
// it lacks, both sides of the switch, the first install's choice of the package, signed content,
// rollback and offline starts. The kill test and the fault sweeps of the update by the file are
// beside the package's, in StagedInstallTest.cpp and ScriptInstallFaultTest.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/files/Files.h"
#include "simulator/log/LogCapture.h"
#include "support/BootConfig.h"
#include "support/FaultyFileSystem.h"
#include "support/ScriptFilesFixture.h"
#include "update/ContentFormat.h"
#include "update/ExLuaSource.h"
#include "update/FileManifest.h"
#include "update/Signature.h"

namespace fs = std::filesystem;

namespace {

using testing_support::FaultyFileSystem;

using testing_support::FilesIn;
using ScriptFiles = testing_support::ScriptFilesFixture;

TEST_F(ScriptFiles, AOneFileChangeFetchesThatFileAlone) {
    init();
    publishTree(one_);
    ASSERT_TRUE(update());
    EXPECT_TRUE(FilesIn(scripts()) == one_);
    EXPECT_EQ(server_->requestCount("/v1/game.zip"), 0) << "the files were fewer bytes than the package";

    const Published p = publishTree(two_);
    server_->resetCounts();
    ASSERT_TRUE(update());
    EXPECT_TRUE(FilesIn(scripts()) == two_);
    EXPECT_EQ(server_->targets(),
              (std::vector<std::string>{"/v1/lua.json", "/v1/" + file_manifest::ManifestName(p.manifestSha),
                                        "/v1/" + p.storeOf.at("ex/ui/menu.lua")}));

    // An unchanged start fetches the descriptor alone and writes nothing.
    server_->resetCounts();
    FaultyFileSystem::Installed journal;
    ASSERT_TRUE(update());
    EXPECT_EQ(server_->totalRequests(), 1);
    EXPECT_EQ(journal->mutations(), 0);
}

TEST_F(ScriptFiles, BothSidesOfTheSwitchAndAnOlderDescriptorTakeThePackage) {
    struct Case {
        const char* what;
        bool files;
        bool withFiles;
        bool byFile;
    } cases[] = {
        {"switch off", false, true, false},
        {"descriptor without a manifest", true, false, false},
        {"switch on", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(scripts());
        fs::remove(kept());
        init(c.files);
        publishTree(one_, c.withFiles);
        server_->resetCounts();
        ASSERT_TRUE(update());
        EXPECT_TRUE(FilesIn(scripts()) == one_);
        EXPECT_EQ(server_->requestCount("/v1/game.zip"), c.byFile ? 0 : 1);
        EXPECT_EQ(storeRequests(), c.byFile ? static_cast<int>(one_.size()) : 0);
        EXPECT_EQ(fs::exists(scripts() + file_manifest::kInstalledName), c.byFile);
        EXPECT_EQ(fs::exists(kept()), !c.byFile) << "the package path keeps its package";
    }
    // A tree the package installed, then the switch turned on: only the changed file is fetched.
    fs::remove_all(scripts());
    init(false);
    publishTree(one_);
    ASSERT_TRUE(update());
    init(true);
    const Published p = publishTree(two_);
    server_->resetCounts();
    ASSERT_TRUE(update());
    EXPECT_TRUE(FilesIn(scripts()) == two_);
    EXPECT_EQ(storeRequests(), 1);
    EXPECT_EQ(server_->requestCount("/v1/" + p.storeOf.at("ex/ui/menu.lua")), 1);
}

TEST_F(ScriptFiles, AFirstInstallTakesThePackageWhenTheDescriptorSaysItIsFewerBytes) {
    init();
    publishTree(one_, true, 100, 1000);
    ASSERT_TRUE(update());
    EXPECT_TRUE(FilesIn(scripts()) == one_);
    EXPECT_EQ(server_->requestCount("/v1/game.zip"), 1);
    EXPECT_EQ(storeRequests(), 0);
    // The next release comes by the file all the same: the device holds a tree now.
    publishTree(two_, true, 100, 1000);
    server_->resetCounts();
    ASSERT_TRUE(update());
    EXPECT_TRUE(FilesIn(scripts()) == two_);
    EXPECT_EQ(server_->requestCount("/v1/game.zip"), 0);
    EXPECT_EQ(storeRequests(), 1);
}

TEST_F(ScriptFiles, ATamperedOrCutStoreFileIsRefusedAndTheOldTreeStays) {
    std::string publicKey;
    ASSERT_TRUE(content_signature::GenerateKeyPair(&publicKey, &secret_));
    struct Case {
        const char* what;
        std::string stored;  // "" for valid bytes of other content
        std::string line;
    } cases[] = {
        {"other bytes", "", content_signature::kSha256Differs},
        {"not a stored form", "garbage", "is not a stored form of 10 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(scripts());
        init(true, false, false, publicKey);
        publishTree(one_);
        ASSERT_TRUE(update());
        const Published p = publishTree(two_);
        std::string bad = c.stored;
        if (bad.empty()) {
            ASSERT_TRUE(file_manifest::Compress("return {3}", 10, &bad));
        }
        served_.write("v1/" + p.storeOf.at("ex/ui/menu.lua"), bad);
        host::LogCapture capture;
        EXPECT_FALSE(update());
        EXPECT_TRUE(capture.contains(server_->url("/v1/" + p.storeOf.at("ex/ui/menu.lua")) + ": " + c.line))
            << testing::PrintToString(capture.texts());
        EXPECT_TRUE(FilesIn(scripts()) == one_);
        EXPECT_FALSE(fs::exists(writable_.path() + ".lua.stage"));
    }
}

// A store file of many expansion chunks, in its stored form and expanded, comes through whole; cut or
// changed anywhere it is refused with the line of a small one, the old tree stays, and nothing of
// it is left in the store.
TEST_F(ScriptFiles, ALargeStoreFileExpandsWholeAndABadOneLeavesNothingBehind) {
    std::mt19937 random(11);
    std::string noise(5 * file_manifest::kExpandChunk + 7, '\0');
    for (char& c : noise)
        c = static_cast<char>(random());
    testing_support::Tree big = one_;
    big["ex/noise.lua"] = noise;
    big["ex/blank.lua"] = std::string(9 * file_manifest::kExpandChunk, ' ');
    init();
    publishTree(one_);
    ASSERT_TRUE(update());
    const Published p = publishTree(big);
    const std::string name = "v1/" + p.storeOf.at("ex/noise.lua");
    const std::string stored = served_.read(name);
    ASSERT_GT(stored.size(), 4 * file_manifest::kExpandChunk);

    std::string other = noise;
    other[noise.size() / 2] ^= 1;
    std::string otherStored;
    ASSERT_TRUE(file_manifest::Compress(other.data(), other.size(), &otherStored));
    std::string flipped = stored;
    flipped[stored.size() / 2] ^= 0x40;
    const std::string notStored = "is not a stored form of " + std::to_string(noise.size()) + " bytes";
    struct Case {
        const char* what;
        std::string bytes;
        std::string line;
    } cases[] = {
        {"cut in half", stored.substr(0, stored.size() / 2), notStored},
        {"cut by its last byte", stored.substr(0, stored.size() - 1), notStored},
        {"a byte changed", flipped, notStored},
        {"a whole stored form of other bytes", otherStored, content_signature::kSha256Differs},
    };
    const std::string digest = testing_support::Sha(noise);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        served_.write(name, c.bytes);
        host::LogCapture capture;
        EXPECT_FALSE(update());
        EXPECT_TRUE(capture.contains(server_->url("/" + name) + ": " + c.line))
            << testing::PrintToString(capture.texts());
        EXPECT_TRUE(FilesIn(scripts()) == one_);
        std::vector<std::string> left;
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(writable_.path(), ec)) {
            const std::string file = entry.path().filename().string();
            if (file.find(digest) != std::string::npos || file.find(".tmp") != std::string::npos)
                left.push_back(entry.path().string());
        }
        EXPECT_EQ(left, std::vector<std::string>{});
    }
    served_.write(name, stored);
    ASSERT_TRUE(update());
    EXPECT_TRUE(FilesIn(scripts()) == big);
}

TEST_F(ScriptFiles, ADamagedInstalledFileIsFetchedAgain) {
    init();
    const Published p = publishTree(one_);
    ASSERT_TRUE(update());
    // Written in place: a hard link would carry the damage to its other names.
    fs::remove(scripts() + "ex/main.lua");
    writable_.write(".lua/ex/main.lua", "print('eno')");
    server_->resetCounts();
    ASSERT_TRUE(update());
    EXPECT_TRUE(FilesIn(scripts()) == one_);
    EXPECT_EQ(server_->targets(),
              (std::vector<std::string>{"/v1/lua.json", "/v1/" + p.storeOf.at("ex/main.lua")}));
}

TEST_F(ScriptFiles, RollbackAndOfflineWorkOnManifests) {
    init(true, true, true);
    const Published first = publishTree(one_);
    ASSERT_TRUE(update());
    ExLuaSource::Get()->markReady();
    const Published second = publishTree(two_);
    ASSERT_TRUE(update());
    EXPECT_TRUE(FilesIn(scripts()) == two_);
    // An unchanged file is not copied: the new tree and the last good one share it.
    EXPECT_EQ(fs::hard_link_count(scripts() + "ex/main.lua"), 2u);
    EXPECT_EQ(fs::hard_link_count(scripts() + "ex/ui/menu.lua"), 1u);

    // The new tree fails on trial: the last good one comes back, from the device alone.
    server_->resetCounts();
    ASSERT_TRUE(ExLuaSource::Get()->rollBack("main failed"));
    EXPECT_TRUE(FilesIn(scripts()) == one_);
    EXPECT_EQ(server_->totalRequests(), 0);
    EXPECT_EQ(ExLuaSource::Get()->lastRollback(),
              std::make_pair(second.manifestSha, std::string("main failed")));
    // While the descriptor names the refused manifest, the good tree stays.
    ASSERT_TRUE(update());
    EXPECT_TRUE(FilesIn(scripts()) == one_);

    // Without the server the good tree starts, verified.
    server_->stop();
    {
        host::LogCapture capture;
        ASSERT_TRUE(update());
        EXPECT_TRUE(capture.contains("offline start with the kept script files " + first.manifestSha));
        EXPECT_TRUE(FilesIn(scripts()) == one_);
    }
    // A damaged tree is not started offline.
    writable_.write(".lua/ex/ui/menu.lua", "return {9}");
    EXPECT_FALSE(update());
    ASSERT_TRUE(server_->start());
}

// Under a content key a descriptor whose signature is missing is failure 1 for the offline rule:
// the kept, verified tree starts, as the kept package does.
TEST_F(ScriptFiles, AMissingSignatureStartsTheKeptTreeOffline) {
    std::string publicKey;
    ASSERT_TRUE(content_signature::GenerateKeyPair(&publicKey, &secret_));
    for (const bool offline : {true, false}) {
        SCOPED_TRACE(offline ? "offline" : "not offline");
        fs::remove_all(scripts());
        init(true, false, offline, publicKey);
        const Published p = publishTree(one_);
        ASSERT_TRUE(update());
        fs::remove(served_.path() + "v1/lua.json.sig");
        host::LogCapture capture;
        EXPECT_EQ(update(), offline);
        EXPECT_EQ(capture.contains("offline start with the kept script files " + p.manifestSha), offline);
    }
}

TEST_F(ScriptFiles, ATreeNotReadyBeforeTheRestartIsRolledBack) {
    init(true, true, false);
    publishTree(one_);
    ASSERT_TRUE(update());
    ExLuaSource::Get()->markReady();
    const Published second = publishTree(two_);
    ASSERT_TRUE(update());
    // The next start finds the tree still on trial.
    ASSERT_TRUE(testing_support::ConfigureFromInit());
    host::LogCapture capture;
    ASSERT_TRUE(update());
    EXPECT_TRUE(capture.contains("rolled back the script files " + second.manifestSha +
                                 ": not ready before restart"));
    EXPECT_TRUE(FilesIn(scripts()) == one_);
}

}  // namespace
