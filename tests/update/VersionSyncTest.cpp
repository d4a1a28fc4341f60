// A resource directory's "version" file is its record of holding that version: after its rename
// the directory itself is synced, at each of the three places a directory becomes complete.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/FaultyFileSystem.h"
#include "support/ResourceFixture.h"

namespace {

using resource_test::File;
using testing_support::FaultyFileSystem;
using Op = FaultyFileSystem::Op;

class VersionSync : public resource_test::ResourceTest {
  protected:
    // Catalogue, preload and, when it succeeds, the downloads of game 0, with the double counting.
    std::vector<FaultyFileSystem::Entry> update() {
        FaultyFileSystem::Installed faulty;
        EXPECT_TRUE(startCatalogue());
        std::vector<std::string> texts = preload();
        EXPECT_FALSE(texts.empty());
        if (!texts.empty() && texts.back() == "ok")
            loadGame(0);
        return faulty->journal();
    }
};

TEST_F(VersionSync, TheDirectoryIsSyncedAfterItsVersionFileIsRenamed) {
    const std::vector<File> files = {{"a.png", "picture a"}, {"sub/b.png", "picture b"}};
    struct Case {
        const char* what;
        std::vector<File> served;  // the directory's files on the server
        bool onDisk;               // already in place locally, without a version file
    } cases[] = {
        {"downloaded", files, false},
        {"found in place by the check", files, true},
        {"a directory without files", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        newProcess();
        std::filesystem::remove_all(tmp.path() + "home/.res/");
        for (const File& f : c.onDisk ? c.served : std::vector<File>{})
            tmp.write("home/.res/ui/" + f.name, f.content);
        publishDir("ui", 7, c.served);
        publishCatalogue(",\"list\":[\"ui\"],\"games\":[[\"ui\"]]");

        std::vector<FaultyFileSystem::Entry> journal = update();
        EXPECT_EQ(dir(0)->getState(), ExResourceDir::kLoaded);
        EXPECT_EQ(readLocal("ui", "version"), "7");
        const std::string version = local("ui", "version");
        const std::string folder = tmp.path() + "home/.res/ui/";
        size_t renamed = journal.size(), synced = journal.size();
        for (size_t i = 0; i < journal.size(); ++i) {
            if (journal[i].op == Op::Rename && journal[i].path == version)
                renamed = i;
            if (journal[i].op == Op::SyncDirectory && journal[i].path == folder)
                synced = i;
        }
        ASSERT_LT(renamed, journal.size()) << "no version file was renamed into place";
        ASSERT_LT(synced, journal.size()) << "the directory was never synced";
        EXPECT_GT(synced, renamed);
    }
}

}  // namespace
