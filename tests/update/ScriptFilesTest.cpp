// The script update by the file ("lua_files") against a real content server on loopback: a tree
// published as a store of files and a manifest beside the package, the device fetching only what
// it lacks, both sides of the switch, the first install's choice of the package, signed content,
// rollback and offline starts, and a kill at any operation of an upgrade.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/files/Files.h"
#include "simulator/log/LogCapture.h"
#include "support/BootConfig.h"
#include "support/FaultSweep.h"
#include "support/FaultyFileSystem.h"
#include "support/ScriptUpdateFixture.h"
#include "support/ZipBuilder.h"
#include "update/ContentFormat.h"
#include "update/ExLuaSource.h"
#include "update/FileManifest.h"
#include "update/Signature.h"

namespace fs = std::filesystem;

namespace {

using testing_support::FaultyFileSystem;
using testing_support::ZipBuilder;
using Tree = std::map<std::string, std::string>;

std::string Sha(const std::string& bytes) {
    return content_signature::Sha256Hex(bytes.data(), bytes.size());
}

// The files below `root` (no folders), without the manifest a device keeps beside them.
Tree FilesIn(const std::string& root) {
    Tree out;
    for (const auto& [name, bytes] : testing_support::ReadContents(root)) {
        if (name.back() != '/' && name != file_manifest::kInstalledName)
            out[name] = bytes;
    }
    return out;
}

class ScriptFiles : public testing_support::ScriptUpdateFixture {
  protected:
    void SetUp() override {
        ScriptUpdateFixture::SetUp();
        one_ = {{"ex/main.lua", "print('one')"},
                {"ex/ui/menu.lua", "return {1}"},
                {"ex/data.lua", std::string(2000, 'd')}};
        two_ = one_;
        two_["ex/ui/menu.lua"] = "return {2}";
    }

    // `publicKey` raw; empty: unsigned.
    struct Init {
        bool files;
        bool rollback;
        bool offline;
        std::string publicKey;
    };
    void init(bool files = true, bool rollback = false, bool offline = false,
              const std::string& publicKey = "") {
        const Init i{files, rollback, offline, publicKey};
        std::string json = "{\"url\":\"" + server_->url() +
                           "\",\"version\":\"v1\",\"lua_config\":\"lua.json\",\"lua_hot\":true";
        json += std::string(",\"lua_files\":") + (i.files ? "true" : "false");
        json += std::string(",\"lua_rollback\":") + (i.rollback ? "true" : "false");
        json += std::string(",\"lua_offline\":") + (i.offline ? "true" : "false");
        if (!i.publicKey.empty())
            json += ",\"content_pubkey\":\"" +
                    content_signature::ToBase64(i.publicKey.data(), i.publicKey.size()) + "\"";
        package_.write("init/init.json", json + "}");
        ASSERT_TRUE(testing_support::ConfigureFromInit());
    }

    struct Published {
        std::string manifestSha;
        std::map<std::string, std::string> storeOf;  // path -> store name below v1/
    };
    // Publishes `tree` as the package, the store and the manifest; `zipSize` and `filesSize` stand
    // for the descriptor's sizes when not 0; `withFiles` false leaves the members out, as an older
    // publisher did.
    Published publishTree(const Tree& tree, bool withFiles = true, unsigned long long zipSize = 0,
                          unsigned long long filesSize = 0) {
        ZipBuilder zip;
        std::set<std::string> folders;
        std::vector<file_manifest::Entry> entries;
        Published out;
        unsigned long long stored = 0;
        for (const auto& [path, bytes] : tree) {
            for (size_t s = path.find('/'); s != std::string::npos; s = path.find('/', s + 1)) {
                if (folders.insert(path.substr(0, s + 1)).second)
                    zip.folder(path.substr(0, s + 1));
            }
            zip.add(path, bytes);
            std::string z;
            EXPECT_TRUE(file_manifest::Compress(bytes.data(), bytes.size(), &z));
            const std::string name = file_manifest::StoreName(Sha(bytes));
            served_.write("v1/" + name, z);
            out.storeOf[path] = name;
            stored += z.size();
            entries.push_back({path, bytes.size(), Sha(bytes), z.size()});
        }
        const std::string package = zip.build();
        const std::string manifest = file_manifest::WriteManifest(entries);
        out.manifestSha = Sha(manifest);
        served_.write("v1/" + file_manifest::ManifestName(out.manifestSha), manifest);
        served_.write("v1/game.zip", package);
        content_format::FilesMembers m;
        if (withFiles) {
            m.manifest = file_manifest::ManifestName(out.manifestSha);
            m.sha256 = out.manifestSha;
            m.filesSize = filesSize ? filesSize : stored + manifest.size();
            m.zipSize = zipSize ? zipSize : package.size();
            m.parallel = 4;
        }
        const std::string descriptor = content_format::WriteDescriptor(
            "game.zip", testing_support::Md5Of(package), secret_.empty() ? "" : Sha(package), 0, m);
        served_.write("v1/lua.json", descriptor);
        if (!secret_.empty())
            served_.write("v1/lua.json.sig",
                          content_signature::SignatureFile(secret_, descriptor.data(), descriptor.size()));
        return out;
    }

    int storeRequests() const {
        int n = 0;
        for (const std::string& t : server_->targets())
            n += t.rfind("/v1/files/", 0) == 0;
        return n;
    }

    Tree one_, two_;
    std::string secret_;
};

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

// A kill is the file system refusing every operation from the Nth on, followed by a fresh start
// on the real disk: the tree is the old one or the new one, never a mix, and the next update
// settles on the new one.
TEST_F(ScriptFiles, AKillAtAnyOperationLeavesTheOldOrTheNewTree) {
    init(true, true, false);
    const auto installOne = [this]() -> std::string {
        fs::remove_all(scripts());
        fs::remove_all(writable_.path() + ".lua.stage");
        fs::remove_all(writable_.path() + ".lua.store");
        fs::remove_all(writable_.path() + ".lua.good");
        fs::remove(writable_.path() + ".lua.state");
        publishTree(one_);
        EXPECT_TRUE(update());
        ExLuaSource::Get()->markReady();
        return publishTree(two_).manifestSha;
    };
    const std::string second = installOne();
    int operations = 0;
    {
        FaultyFileSystem::Installed counted;
        ASSERT_TRUE(update());
        operations = counted->mutations();
    }
    ASSERT_TRUE(FilesIn(scripts()) == two_);
    ASSERT_GT(operations, 5);
    int sawOld = 0, sawNew = 0;
    for (int n = 1; n <= operations + 1; ++n) {
        for (bool kill : {true, false}) {
            SCOPED_TRACE((kill ? "killed at mutation #" : "failed mutation #") + std::to_string(n) + " of " +
                         std::to_string(operations));
            installOne();
            {
                FaultyFileSystem::Installed faulty;
                faulty->failNthMutation(n, kill);
                update();
            }
            ExLuaSource::TidyInterruptedInstall(scripts());
            const Tree after = FilesIn(scripts());
            const bool isOld = after == one_, isNew = after == two_;
            EXPECT_TRUE(isOld || isNew) << "a mix";
            sawOld += isOld;
            sawNew += isNew;
            EXPECT_FALSE(fs::exists(writable_.path() + ".lua.stage"));
            ASSERT_TRUE(testing_support::ConfigureFromInit());
            host::Files::Get().waitForRemovals();
            EXPECT_TRUE(update());
            // A new tree that was in place but never reported ready is rolled back at the next
            // start, and the good one stays while the descriptor names the refused one.
            const bool rolledBack = ExLuaSource::Get()->lastRollback().first == second;
            EXPECT_TRUE(FilesIn(scripts()) == (rolledBack ? one_ : two_));
        }
    }
    EXPECT_GT(sawOld, 0);
    EXPECT_GT(sawNew, 0);
}

// One file operation failing at a time, by every sweep the package install goes through: the
// update is never reported done with a file missing or wrong, no temporary stays behind, and a
// retry on the real disk installs the new tree.
TEST_F(ScriptFiles, NoFailingFileOperationPassesForAnInstall) {
    using testing_support::FaultSweep;
    using testing_support::kFaultSweeps;
    init();
    const auto prepare = [this](bool upgrade) {
        fs::remove_all(scripts());
        fs::remove_all(writable_.path() + ".lua.store");
        if (upgrade) {
            publishTree(one_);
            EXPECT_TRUE(update());
        }
        publishTree(two_);
    };
    for (bool upgrade : {false, true}) {
        SCOPED_TRACE(upgrade ? "upgrade" : "fresh install");
        prepare(upgrade);
        auto clean = std::make_unique<FaultyFileSystem::Installed>();
        ASSERT_TRUE(update());
        ASSERT_TRUE(FilesIn(scripts()) == two_);
        int counts[std::size(kFaultSweeps)];
        for (size_t s = 0; s < std::size(kFaultSweeps); ++s)
            counts[s] = kFaultSweeps[s].countIn(**clean);
        clean.reset();
        for (size_t s = 0; s < std::size(kFaultSweeps); ++s) {
            const FaultSweep& sweep = kFaultSweeps[s];
            for (int n = 1; n <= counts[s]; ++n) {
                SCOPED_TRACE(std::string(sweep.what) + " #" + std::to_string(n));
                prepare(upgrade);
                bool reported;
                {
                    FaultyFileSystem::Installed faulty;
                    sweep.arm(*faulty, n);
                    reported = update();
                }
                if (reported) {
                    EXPECT_TRUE(FilesIn(scripts()) == two_)
                        << "reported installed with a file missing or wrong";
                }
                EXPECT_EQ(testing_support::TemporariesUnder(writable_.path()), std::vector<std::string>{});
                EXPECT_TRUE(update()) << "the retry on the real disk";
                EXPECT_TRUE(FilesIn(scripts()) == two_);
            }
        }
    }
}

}  // namespace
