// "lua_keep_unpacked" against a real content server on loopback. Off, every start rebuilds the
// script folder from the kept package; on, a start keeps a folder that still matches the manifest
// written at its install and writes nothing, and rebuilds it when a file was added, removed,
// resized or touched, when the manifest is damaged, and after a new package.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "simulator/log/LogCapture.h"
#include "support/BootConfig.h"
#include "support/FaultyFileSystem.h"
#include "support/ScriptUpdateFixture.h"
#include "support/ZipBuilder.h"

namespace fs = std::filesystem;

namespace {

using testing_support::Contents;
using testing_support::FaultyFileSystem;
using testing_support::ReadContents;
using testing_support::ZipBuilder;
using Op = FaultyFileSystem::Op;

class KeepUnpacked : public testing_support::ScriptUpdateFixture {
  protected:
    void SetUp() override {
        ScriptUpdateFixture::SetUp();
        zip_ = ZipBuilder()
                   .folder("ex/")
                   .add("ex/main.lua", "print('one')")
                   .folder("ex/ui/")
                   .add("ex/ui/menu.lua", "return {1}")
                   .build();
        tree_ = {
            {"ex/", ""}, {"ex/main.lua", "print('one')"}, {"ex/ui/", ""}, {"ex/ui/menu.lua", "return {1}"}};
    }

    // The boot configuration of the fixture with the switch as given, read as a start reads it.
    void keepUnpacked(bool on) {
        package_.write("init/init.json",
                       "{\"url\":\"" + server_->url() +
                           "\",\"version\":\"v1\",\"lua_config\":\"lua.json\",\"lua_hot\":true,"
                           "\"lua_keep_unpacked\":" +
                           (on ? "true" : "false") + "}");
        ASSERT_TRUE(testing_support::ConfigureFromInit());
    }

    // One start under the journal: how many files it wrote into the staging folder, and how many
    // mutating operations it made in all.
    struct Start {
        bool ok = false;
        int scriptsWritten = 0;
        int mutations = 0;
    };
    Start start() {
        Start s;
        FaultyFileSystem::Installed faulty;
        s.ok = update();
        const std::string staged = writable_.path() + ".lua.stage/scripts/";
        for (const FaultyFileSystem::Entry& e : faulty->journal())
            s.scriptsWritten += e.op == Op::Create && e.path.compare(0, staged.size(), staged) == 0;
        s.mutations = faulty->mutations();
        return s;
    }

    std::string manifest() const { return writable_.path() + ".lua.unpacked"; }

    std::string zip_;
    Contents tree_;
};

TEST_F(KeepUnpacked, OffEveryStartRebuildsTheFolder) {
    keepUnpacked(false);
    publish(zip_);
    ASSERT_TRUE(update());
    for (int i = 0; i < 2; ++i) {
        const Start s = start();
        EXPECT_TRUE(s.ok);
        EXPECT_EQ(s.scriptsWritten, 2);
        EXPECT_EQ(ReadContents(scripts()), tree_);
    }
    EXPECT_FALSE(fs::exists(manifest()));
}

TEST_F(KeepUnpacked, OnAnUnchangedFolderIsKeptAndNothingIsWritten) {
    keepUnpacked(true);
    publish(zip_);
    ASSERT_TRUE(update());
    ASSERT_TRUE(fs::exists(manifest()));
    host::LogCapture capture;
    const Start s = start();
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.mutations, 0);
    EXPECT_EQ(ReadContents(scripts()), tree_);
    EXPECT_TRUE(capture.contains("script folder " + scripts() + " still holds the kept package " +
                                 testing_support::Md5Of(zip_)));
}

TEST_F(KeepUnpacked, OnAChangedFolderOrManifestIsRebuilt) {
    // Each change gets the writable folder; the scripts are in ".lua/" below it.
    const auto write = [](const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    };
    struct Case {
        const char* what;
        std::function<void(const std::string&)> change;
    } cases[] = {
        {"a file added", [&](const std::string& w) { write(w + ".lua/ex/extra.lua", "x"); }},
        {"a folder added", [](const std::string& w) { fs::create_directory(w + ".lua/ex/more"); }},
        {"a file removed", [](const std::string& w) { fs::remove(w + ".lua/ex/ui/menu.lua"); }},
        {"a file resized", [&](const std::string& w) { write(w + ".lua/ex/main.lua", "print('one!')"); }},
        {"a file touched",
         [&](const std::string& w) {
             // The same size, other bytes and a later time.
             const std::string path = w + ".lua/ex/main.lua";
             write(path, "print('two')");
             fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(3));
         }},
        {"the manifest damaged",
         [&](const std::string& w) { write(w + ".lua.unpacked", "exshell unpacked 1\n"); }},
        {"the manifest missing", [](const std::string& w) { fs::remove(w + ".lua.unpacked"); }},
    };
    keepUnpacked(true);
    publish(zip_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(update());
        ASSERT_EQ(start().mutations, 0) << "not kept before the change";
        c.change(writable_.path());
        const Start rebuilt = start();
        EXPECT_TRUE(rebuilt.ok);
        EXPECT_EQ(rebuilt.scriptsWritten, 2);
        EXPECT_EQ(ReadContents(scripts()), tree_);
        // And kept again at the start after.
        EXPECT_EQ(start().mutations, 0);
    }
}

TEST_F(KeepUnpacked, OnANewPackageIsInstalledAndThenKept) {
    keepUnpacked(true);
    publish(zip_);
    ASSERT_TRUE(update());
    const std::string next = ZipBuilder().folder("ex/").add("ex/main.lua", "print('one')").build();
    publish(next);
    const Start s = start();
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.scriptsWritten, 1);
    EXPECT_EQ(ReadContents(scripts()), (Contents{{"ex/", ""}, {"ex/main.lua", "print('one')"}}));
    EXPECT_EQ(writable_.read(".lua.zip"), next);
    EXPECT_EQ(start().mutations, 0);

    // Switched off again, every start rebuilds the folder at once, and the manifest goes.
    keepUnpacked(false);
    EXPECT_EQ(start().scriptsWritten, 1);
    EXPECT_FALSE(fs::exists(manifest()));
}

}  // namespace
