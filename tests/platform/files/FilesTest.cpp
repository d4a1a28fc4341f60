/*
 * Drives the one Files object of the process against real files in a temporary folder: lookup by
 * search path, whole-file reads and writes, directory calls, and use from several threads. Before
 * each test the fixture points the package root at app/ inside a new TempDir, so files laid down
 * there are found by short names, while the write and directory tests pass absolute paths. Results
 * are checked from outside Files as well, through stat, std::filesystem and TempDir. Files::Get()
 * is shared, so the fixture moves the package root again after each test.
 */
#include "platform/files/Files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/TestSupport.h"

namespace fs = std::filesystem;
using host::Files;
using testing_support::TempDir;

namespace {

class FilesTest : public ::testing::Test {
  protected:
    void SetUp() override { Files::Get().setPackageRoot(root.path() + "app"); }
    void TearDown() override { Files::Get().setPackageRoot(root.path()); }
    Files& files = Files::Get();
    TempDir root;
};

// Lists subfolders as well as files. The iterator gives names in no fixed order, so they are
// sorted to compare with a literal list.
std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(FilesTest, SearchPathsInOrderWithRelativeEntriesUnderThePackageRoot) {
    root.write("app/both.txt", "package");
    root.write("app/lua/both.txt", "lua");
    root.write("app/lua/only-lua.txt", "lua only");
    root.write("extra/only-extra.txt", "extra only");
    // The same name lies in app/lua/, which is added first, so lookup stops there and this copy is
    // never read.
    root.write("extra/only-lua.txt", "shadowed");
    files.addSearchPath("lua");
    files.addSearchPath(root.path() + "extra");

    // The package root comes first, then the entries in the order added. "lua" lands under app/,
    // the absolute entry stays where it is, and both gain a closing slash.
    std::vector<std::string> expected = {root.path() + "app/", root.path() + "app/lua/",
                                         root.path() + "extra/"};
    EXPECT_EQ(files.searchPaths(), expected);

    struct Case {
        const char* name;
        std::string fullPath, text;
    } cases[] = {
        {"both.txt", root.path() + "app/both.txt", "package"},
        {"only-lua.txt", root.path() + "app/lua/only-lua.txt", "lua only"},
        {"only-extra.txt", root.path() + "extra/only-extra.txt", "extra only"},
        {"missing.txt", "", ""},
        {"", "", ""},
    };
    // A name that is not found gives an empty path and empty text, not an error, so the expected
    // exists() follows from the expected path.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(files.fullPath(c.name), c.fullPath);
        EXPECT_EQ(files.readText(c.name), c.text);
        EXPECT_EQ(files.exists(c.name), !c.fullPath.empty());
    }

    // Absolute names stand as they are; a directory is not a file.
    EXPECT_EQ(files.fullPath(root.path() + "extra/only-extra.txt"), root.path() + "extra/only-extra.txt");
    EXPECT_EQ(files.fullPath(root.path() + "extra"), "");
    EXPECT_EQ(files.readText("lua"), "");

    // Drops both added entries but keeps the package root itself.
    files.resetSearchPaths();
    EXPECT_EQ(files.searchPaths(), std::vector<std::string>{root.path() + "app/"});
    EXPECT_EQ(files.fullPath("only-lua.txt"), "");
}

TEST_F(FilesTest, ReadBytesKeepsEveryByte) {
    // The length is given because a plain C string would end at the zero byte, after "a".
    std::string data("a\0b\xff\n", 5);
    root.write("app/bin", data);
    std::vector<uint8_t> bytes = files.readBytes("bin");
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), data);
    EXPECT_TRUE(files.readBytes("nothing").empty());
}

TEST_F(FilesTest, WritesReplaceTheTargetAndLeaveNoTemporaryFile) {
    std::string dir = root.path() + "w/";
    ASSERT_TRUE(files.createDirectory(dir));
    ASSERT_TRUE(files.writeText(dir + "f.txt", "first version, longer"));
    // Shorter than the first text, so a write over the old bytes without truncation would leave a
    // tail behind "second".
    ASSERT_TRUE(files.writeText(dir + "f.txt", "second"));
    EXPECT_EQ(root.read("w/f.txt"), "second");
    EXPECT_EQ(Entries(dir), std::vector<std::string>{"f.txt"});

    struct stat st;
    ASSERT_EQ(stat((dir + "f.txt").c_str(), &st), 0);
    // umask can only be read by setting it, so it is set to 0 and put back at once.
    mode_t mask = umask(0);
    umask(mask);
    // With a mask of 022 this is 0644. A temporary file renamed with the 0600 that mkstemp gives
    // would fail here.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

    // Starts with a zero byte, so the write has to go by the size passed and not by a terminator.
    std::string binary("\0\1\2", 3);
    ASSERT_TRUE(files.writeBytes(dir + "empty", "", 0));
    ASSERT_TRUE(files.writeBytes(dir + "bin", binary.data(), binary.size()));
    EXPECT_EQ(root.read("w/bin"), binary);
    EXPECT_EQ(root.read("w/empty"), "");
}

TEST_F(FilesTest, WritesFailWithoutTheirFolderAndCreateNothing) {
    // A missing parent, a name ending in a slash with no such folder, and no name at all.
    const std::string targets[] = {root.path() + "no/such/dir/f.txt", root.path() + "dir-name/", ""};
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        EXPECT_FALSE(files.writeText(target, "x"));
    }
    EXPECT_FALSE(fs::exists(root.path() + "no"));
    // A directory in the way is not replaced.
    ASSERT_TRUE(files.createDirectory(root.path() + "taken"));
    EXPECT_FALSE(files.writeText(root.path() + "taken", "x"));
    EXPECT_TRUE(files.isDirectory(root.path() + "taken"));
    // Also shows that none of the failed writes left a temporary file in the root.
    EXPECT_EQ(Entries(root.path()), std::vector<std::string>{"taken"});
}

TEST_F(FilesTest, DirectoriesAreCreatedWithParentsAndRemovedWithContents) {
    std::string deep = root.path() + "a/b/c";
    EXPECT_TRUE(files.createDirectory(deep));
    EXPECT_TRUE(files.createDirectory(deep));  // already there
    EXPECT_TRUE(files.isDirectory(deep));
    EXPECT_TRUE(files.isDirectory(deep + "/"));
    root.write("a/b/c/file", "x");
    root.write("a/top", "y");

    EXPECT_FALSE(files.isDirectory(root.path() + "a/top"));
    EXPECT_FALSE(files.createDirectory(root.path() + "a/top/sub"));  // a file is in the way
    EXPECT_FALSE(files.removeDirectory(root.path() + "a/top"));      // not a directory
    EXPECT_TRUE(fs::exists(root.path() + "a/top"));

    // The closing slash is accepted, and a/top and a/b/c/file go with the tree.
    EXPECT_TRUE(files.removeDirectory(root.path() + "a/"));
    EXPECT_FALSE(fs::exists(root.path() + "a"));
    EXPECT_TRUE(files.removeDirectory(root.path() + "a"));  // gone already

    root.write("f", "z");
    EXPECT_TRUE(files.removeFile(root.path() + "f"));
    EXPECT_FALSE(fs::exists(root.path() + "f"));
    // Removing what is already gone counts as success, for files as for directories.
    EXPECT_TRUE(files.removeFile(root.path() + "f"));
    ASSERT_TRUE(files.createDirectory(root.path() + "d"));
    EXPECT_FALSE(files.removeFile(root.path() + "d"));
}

TEST_F(FilesTest, WritablePathIsCreatedAndEndsInSlash) {
    files.setWritablePath(root.path() + "data/files");
    EXPECT_EQ(files.writablePath(), root.path() + "data/files/");
    EXPECT_TRUE(files.isDirectory(root.path() + "data/files"));
}

// A reader never meets a half-written file: it sees the old or the new content, whole.
TEST_F(FilesTest, ReadersSeeWholeVersionsWhileTheFileIsRewritten) {
    const std::string path = root.path() + "state.json";
    // The versions differ in letter and length, so a mixture, a cut-off run and an empty read all
    // count as torn.
    const std::string versions[] = {std::string(100000, 'a'), std::string(7, 'b')};
    ASSERT_TRUE(files.writeText(path, versions[0]));
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop) {
            std::string seen = files.readText(path);
            if (seen != versions[0] && seen != versions[1])
                ++torn;
        }
    });
    // EXPECT and not ASSERT: an early return would destroy the reader thread while joinable, which
    // ends the process.
    for (int i = 0; i < 100; ++i)
        EXPECT_TRUE(files.writeText(path, versions[i % 2]));
    stop = true;
    reader.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(Entries(root.path()), std::vector<std::string>{"state.json"});
}

// The umask belongs to the whole process. If a write changed it for a moment, files made by other
// threads would get the wrong mode; 8 threads with 50 files each give that a chance to show.
TEST_F(FilesTest, WritesFromSeveralThreadsKeepTheProcessUmask) {
    mode_t mask = umask(0);
    umask(mask);
    std::vector<std::thread> writers;
    std::atomic<int> failed{0};
    for (int t = 0; t < 8; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                std::string path = root.path() + "t" + std::to_string(t) + "-" + std::to_string(i);
                struct stat st;
                if (!files.writeText(path, "x") || stat(path.c_str(), &st) != 0 ||
                    (st.st_mode & 0777) != (0666 & ~mask))
                    ++failed;
            }
        });
    for (auto& w : writers)
        w.join();
    EXPECT_EQ(failed, 0);
    // Reads the mask and puts the expected one back in a single call.
    mode_t after = umask(mask);
    EXPECT_EQ(after, mask);
}

// x.txt lies in the package root, which is searched first, so the answer stays "x" while the list
// grows by 200 entries under the reader.
TEST_F(FilesTest, ReadsFromAnotherThreadWhileSearchPathsChange) {
    root.write("app/x.txt", "x");
    std::thread reader([&] {
        for (int i = 0; i < 200; ++i)
            EXPECT_EQ(files.readText("x.txt"), "x");
    });
    for (int i = 0; i < 200; ++i)
        files.addSearchPath("p" + std::to_string(i));
    reader.join();
}

}  // namespace
