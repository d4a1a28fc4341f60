// The staged script install: a package that fails to unpack leaves the previous scripts and kept
// package as they were, and a kill at any file operation of an upgrade leaves, after the next
// start's tidy, either the old scripts or the new ones, never a mix, and no staging folder. A kill
// is the file system refusing every operation from the Nth on (nothing can clean up after it),
// followed by a fresh start on the real disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "boot/ExInit.h"
#include "kiv/MD5Util.h"
#include "platform/core/FrameLoop.h"
#include "platform/files/FileSystem.h"
#include "platform/files/Files.h"
#include "platform/http/HttpClient.h"
#include "support/FaultyFileSystem.h"
#include "support/Frames.h"
#include "support/HttpTestServer.h"
#include "support/TestSupport.h"
#include "support/ZipBuilder.h"
#include "update/ExLuaSource.h"

namespace fs = std::filesystem;

namespace {

using testing_support::FaultyFileSystem;
using testing_support::HttpTestServer;
using testing_support::TempDir;
using testing_support::ZipBuilder;
using Contents = std::map<std::string, std::string>;

std::string MD5(const std::string& bytes) {
    return Kiv::MD5Util::Encode(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

Contents Read(const std::string& root) {
    Contents out;
    if (!fs::exists(root))
        return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).string();
        if (e.is_directory())
            out[rel + "/"] = "";
        else
            host::FileSystem::Real()->readWhole(e.path().string(), &out[rel]);
    }
    return out;
}

class StagedInstall : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = std::make_unique<HttpTestServer>(served_.path());
        server_->setKeepAlive(false);
        ASSERT_TRUE(server_->start());
        host::Files::Get().setPackageRoot(package_.path());
        host::Files::Get().setWritablePath(writable_.path());
        package_.write("init/init.json",
                       "{\"url\":\"" + server_->url() +
                           "\",\"version\":\"v1\",\"lua_config\":\"lua.json\",\"lua_hot\":true}");
        ASSERT_TRUE(ExInit::Get()->init());
        old_ =
            ZipBuilder().folder("ex/").add("ex/main.lua", "print('old')").add("ex/gone.lua", "old").build();
        new_ = ZipBuilder()
                   .folder("ex/")
                   .add("ex/main.lua", "print('new')")
                   .folder("ex/ui/")
                   .add("ex/ui/menu.lua", "return {1}")
                   .add("readme.txt", std::string(5000, 'r'))
                   .build();
        oldTree_ = {{"ex/", ""}, {"ex/main.lua", "print('old')"}, {"ex/gone.lua", "old"}};
        newTree_ = {{"ex/", ""},
                    {"ex/main.lua", "print('new')"},
                    {"ex/ui/", ""},
                    {"ex/ui/menu.lua", "return {1}"},
                    {"readme.txt", std::string(5000, 'r')}};
    }
    void TearDown() override {
        EXPECT_TRUE(testing_support::PumpUntil([] { return host::HttpClient::Get().pending() == 0; }, 20));
    }
    void publish(const std::string& zip) {
        served_.write("v1/lua.json", "{\"zip\":\"game.zip\",\"md5\":\"" + MD5(zip) + "\"}");
        served_.write("v1/game.zip", zip);
    }
    bool update() {
        int calls = 0;
        bool result = false;
        ExLuaSource::Get()->tryUpdate([&](bool ok) {
            ++calls;
            result = ok;
        });
        EXPECT_TRUE(testing_support::PumpUntil([&] { return calls > 0; }, 20));
        EXPECT_TRUE(testing_support::PumpUntil([] { return host::HttpClient::Get().pending() == 0; }, 20));
        host::FrameLoop::Get().step(2);
        EXPECT_EQ(calls, 1);
        return result;
    }
    void installOld() {
        fs::remove_all(scripts());
        fs::remove_all(writable_.path() + ".lua.stage");
        fs::remove(writable_.path() + ".lua.zip");
        publish(old_);
        ASSERT_TRUE(update());
        ASSERT_EQ(Read(scripts()), oldTree_);
        publish(new_);
    }
    std::string scripts() const { return writable_.path() + ".lua/"; }

    TempDir served_, package_, writable_;
    std::unique_ptr<HttpTestServer> server_;
    std::string old_, new_;
    Contents oldTree_, newTree_;
};

TEST_F(StagedInstall, ABadPackageLeavesTheOldScriptsAndPackage) {
    // A stored entry whose bytes no longer match its CRC, first or after good entries.
    auto damage = [](std::string zip) {
        zip[zip.find("0123456789") + 4] ^= 0x40;
        return zip;
    };
    const std::string damaged =
        damage(ZipBuilder().folder("ex/").add("ex/main.lua", "0123456789abcdefghij", false).build());
    const std::string damagedLate = damage(ZipBuilder()
                                               .folder("ex/")
                                               .add("ex/a.lua", "a")
                                               .add("ex/main.lua", "0123456789abcdefghij", false)
                                               .build());
    const struct {
        const char* what;
        std::string zip;
    } cases[] = {
        {"no folder entries", ZipBuilder().add("ex/main.lua", "m").add("ex/ui/menu.lua", "u").build()},
        {"damaged first entry", damaged},
        {"damaged entry after good ones", damagedLate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        installOld();
        publish(c.zip);
        EXPECT_FALSE(update()) << "unpacked";
        EXPECT_EQ(Read(scripts()), oldTree_);
        EXPECT_EQ(writable_.read(".lua.zip"), old_);
        EXPECT_FALSE(fs::exists(writable_.path() + ".lua.stage"));
        // The next start still runs the old scripts from their kept package.
        publish(old_);
        ASSERT_TRUE(ExInit::Get()->init());
        EXPECT_TRUE(update());
        EXPECT_EQ(Read(scripts()), oldTree_);
    }
}

TEST_F(StagedInstall, AKillAtAnyOperationLeavesOldOrNewScripts) {
    installOld();
    int operations = 0;
    {
        FaultyFileSystem::Installed counted;
        ASSERT_TRUE(update());
        operations = counted->mutations();
    }
    ASSERT_EQ(Read(scripts()), newTree_);
    ASSERT_GT(operations, 5);

    int sawOld = 0, sawNew = 0;
    for (int n = 1; n <= operations + 1; ++n) {
        for (bool kill : {true, false}) {
            SCOPED_TRACE((kill ? "killed at mutation #" : "failed mutation #") + std::to_string(n) + " of " +
                         std::to_string(operations));
            installOld();
            {
                FaultyFileSystem::Installed faulty;
                faulty->failNthMutation(n, kill);
                update();
            }
            if (!kill) {
                const Contents now = Read(scripts());
                EXPECT_TRUE(now == oldTree_ || now == newTree_) << "a mix after a failed operation";
            }
            // The next start.
            ASSERT_TRUE(ExInit::Get()->init());
            const Contents after = Read(scripts());
            const bool isOld = after == oldTree_, isNew = after == newTree_;
            EXPECT_TRUE(isOld || isNew) << "a mix after the next start's tidy";
            sawOld += isOld;
            sawNew += isNew;
            EXPECT_FALSE(fs::exists(writable_.path() + ".lua.stage"));
            // The kept package always matches one of the two, so the start that follows settles.
            const std::string kept = writable_.read(".lua.zip");
            EXPECT_TRUE(kept == old_ || kept == new_ || !fs::exists(writable_.path() + ".lua.zip"));
            EXPECT_TRUE(update());
            EXPECT_EQ(Read(scripts()), newTree_);
            EXPECT_EQ(writable_.read(".lua.zip"), new_);
        }
    }
    EXPECT_GT(sawOld, 0);
    EXPECT_GT(sawNew, 0);
}

}  // namespace
